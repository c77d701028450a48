// `vrel listen` as a real process, stopped the way a user stops it: with SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include "common/platform/child.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/text/lines.hpp"
#include "common/vrelery/home.hpp"
#include "support/env.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test runs the listener as a child process and waits for its registry row before sending. It
// then ends the listener through stop_with_sigterm, whose collected output is compared with what
// the registry and spool.db say.
class ListenCommandTest : public HomeTest {
 protected:
  ListenCommandTest() {
    // An inherited VREL would give the commands an identity the test did not choose. A test that
    // wants one sets it itself.
    set_env("VREL", std::nullopt);
    make_perch(vrelery, "bob", std::nullopt, false);
  }

  // A failed start is recorded and yields a default Child, so the test goes on from there with a
  // failure already noted.
  Child start_vrel(std::vector<std::string> args, std::optional<std::string> input = {}) {
    auto child = Child::start({VREL_COMMAND_PATH, std::move(args), std::move(input), true, true});
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : Child();
  }

  // Waits (at most 20 s) for the listener's registry row.
  std::optional<RegistryLookup> wait_for_registration() {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      auto row = registry_lookup("bob", vrelery);
      // The row is looked up before the clock is checked, so the last lookup is what gets
      // returned. After a timeout that is empty, and callers must assert on it before using it.
      if (row || Clock::now() > deadline) return row;
      sleep_for(10ms);
    }
  }

  fs::path vrelery = home.vrelery();
};

// Sends SIGTERM to a child the test started, then collects its output; a child that has not
// ended within 30 s is killed and the test fails.
ChildOutput stop_with_sigterm(Child& child) {
  const std::uint32_t pid = child.id();
  // kill() takes 0 as the caller's own process group and negative numbers as groups too, and a
  // value above 0x7FFFFFFF would turn negative as a pid_t. Outside this range no signal is sent.
  EXPECT_TRUE(pid > 0 && pid <= 0x7FFFFFFFu);
  if (pid > 0 && pid <= 0x7FFFFFFFu) ::kill(static_cast<pid_t>(pid), SIGTERM);
  // The wait runs on its own thread because the limit is put on the future. The lambda holds the
  // child by reference, so the child must outlive it.
  auto waiting = std::async(std::launch::async, [&child] { return child.wait(); });
  if (waiting.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "vrel listen did not stop within 30 s of SIGTERM";
    child.terminate();
  }
  // get() returns once the waiting thread is done with the child, so release() must come after it.
  auto output = waiting.get();
  child.release();
  EXPECT_TRUE(output);
  return output ? *output : ChildOutput{-1, "", ""};
}

// Anything on standard error fails the test. A failed wait gives -1, which cannot pass for the 0
// that callers expect.
int run_to_end(Child& child) {
  auto output = child.wait();
  child.release();
  EXPECT_TRUE(output);
  if (output) {
    EXPECT_EQ(output->err, "");
  }
  return output ? output->exit_code : -1;
}

TEST_F(ListenCommandTest, SendsFromOtherProcessesLandInTheSpoolAndSigtermCleansUp) {
  Child listener = start_vrel({"listen", "bob"});
  const std::uint32_t pid = listener.id();
  const auto row = wait_for_registration();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pid, pid);

  // Several senders at once, each its own process, with multi-line bodies and one without a
  // sender.
  std::vector<Child> senders;
  // The five are started before any is waited for, so that they overlap. Their bodies end in a
  // line feed that the stored text, checked below, no longer has.
  for (int i = 0; i < 5; ++i) {
    senders.push_back(start_vrel({"send", "--from", "s" + std::to_string(i), "bob", "-"},
                                 "line one\n  line two " + std::to_string(i) + "\n"));
  }
  senders.push_back(start_vrel({"send", "--from", "", "bob", "anonymous"}));
  for (auto& sender : senders) EXPECT_EQ(run_to_end(sender), 0);

  const auto deadline = Clock::now() + 20s;
  // The stop waits until six messages are pending; a failed count is taken as 0 and tried again.
  // On a timeout the row counts below report what is missing.
  while (spool_pending_count("bob", vrelery).value_or(0) < 6 && Clock::now() < deadline) {
    sleep_for(10ms);
  }
  const ChildOutput output = stop_with_sigterm(listener);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.err, "");
  // Comparing the whole output shows that without --print the listener writes its opening line and
  // nothing per message.
  EXPECT_EQ(output.out, "{\"id\":\"bob\",\"address\":\"" + row->address +
                            "\",\"pid\":" + std::to_string(pid) + "}\n");
  EXPECT_EQ(registry_address("bob", vrelery), std::nullopt);

  const fs::path spool = vrelery / "bob" / "spool.db";
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages"), 6);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages WHERE from_id = 's" +
                                    std::to_string(i) + "' AND body = 'line one\n  line two " +
                                    std::to_string(i) + "'"),
              1);
  }
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages WHERE from_id = '' AND body = "
                              "'anonymous'"),
            1);
}

TEST_F(ListenCommandTest, PrintWritesOneJsonLinePerMessageAndKeepsItAsDelivered) {
  set_env("VREL", "bob");  // the identifier comes from the environment
  Child listener = start_vrel({"listen", "--print", "--max-bytes", "100"});
  const std::uint32_t pid = listener.id();
  const auto row = wait_for_registration();
  ASSERT_TRUE(row);

  Child first = start_vrel({"send", "--from", "alice", "bob", "-"}, "say \"hi\"\nand bye");
  // The first sender has ended before the second starts, because the printed lines are checked in
  // sending order. Nothing polls the spool here: a message whose sender exited with 0 must be
  // printed even if SIGTERM follows at once.
  EXPECT_EQ(run_to_end(first), 0);
  Child second = start_vrel({"send", "--from", "", "bob", "tab\there"});
  EXPECT_EQ(run_to_end(second), 0);

  const ChildOutput output = stop_with_sigterm(listener);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  std::vector<std::string> lines;
  for (const auto line : split_lines(output.out)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 3u) << output.out;
  EXPECT_EQ(lines[0], "{\"id\":\"bob\",\"address\":\"" + row->address +
                          "\",\"pid\":" + std::to_string(pid) + "}");
  // The quotes and the line feed in the body are escaped, which keeps a two-line message on one
  // output line.
  EXPECT_EQ(lines[1], "{\"from\":\"alice\",\"body\":\"say \\\"hi\\\"\\nand bye\"}");
  EXPECT_EQ(lines[2], "{\"from\":\"\",\"body\":\"tab\\there\"}");
  // Printed, and kept as delivered: the spool holds the history, nothing waits.
  const fs::path spool = vrelery / "bob" / "spool.db";
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages WHERE delivered <> 0 AND claim IS NULL"), 2);
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(registry_address("bob", vrelery), std::nullopt);
}

}  // namespace
