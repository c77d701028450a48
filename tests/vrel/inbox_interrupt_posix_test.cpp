// Ctrl-C during `vrel inbox --wait` and during the wait of `vrel ring`: the command ends with its
// error and takes nothing.
// POSIX only: the interrupt is sent as SIGINT to a child this test started itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <signal.h>

#include "common/platform/process.hpp"
#include "common/spool/spool.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

// Whether the process has SIGINT blocked (it then takes Ctrl-C as a request), from the "SigBlk"
// mask in /proc/<pid>/status. Linux only; elsewhere the answer is always false.
bool interrupt_blocked(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ull << (SIGINT - 1))) != 0;
    }
  }
  return false;
}

class InboxInterruptTest : public HomeTest {};

// Sends SIGINT to a waiting child this test started, once it takes Ctrl-C as a request, and
// collects its output; nothing when its signal mask cannot be watched.
std::optional<ChildOutput> interrupt_when_waiting(Child& waiting) {
  const std::uint32_t pid = waiting.id();
  EXPECT_TRUE(pid > 0 && pid <= 0x7FFFFFFFu);
  if (pid == 0 || pid > 0x7FFFFFFFu) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!interrupt_blocked(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(static_cast<pid_t>(pid), SIGINT);
  auto output = waiting.wait();
  EXPECT_TRUE(output);
  if (!output) return ChildOutput{-1, "", ""};
  return *output;
}

TEST_F(InboxInterruptTest, CtrlCEndsTheWaitWithNothingTaken) {
  ASSERT_EQ(vrel_command({"join", "bob"}).status, 0);
  const fs::path vrelery = home.vrelery();
  Child reader = start_vrel_command({"inbox", "bob", "--wait", "120"});
  const auto output = interrupt_when_waiting(reader);
  if (!output) GTEST_SKIP() << "no /proc status to watch";
  EXPECT_EQ(output->exit_code, 1);
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->err, "vrel: interrupted while waiting for mail; no message was taken\n");
  // The reader is gone: a message sent now stays for the next one.
  ASSERT_TRUE(spool_enqueue("bob", "carol", "later", vrelery));
  EXPECT_EQ(spool_pending_count("bob", vrelery), 1);
}

// The ring's message has gone out; Ctrl-C ends the wait for the reply, and a reply that comes
// afterwards stays in the sender's inbox.
TEST_F(InboxInterruptTest, CtrlCEndsTheWaitForARingsReplyWithNothingTaken) {
  const std::string own = std::to_string(current_process_id());
  ASSERT_EQ(vrel_command({"join", "alice", "--pid", own}).status, 0);
  ASSERT_EQ(vrel_command({"join", "bob", "--pid", own}).status, 0);
  const fs::path vrelery = home.vrelery();
  Child ringer =
      start_vrel_command({"ring", "bob", "hello", "--from", "alice", "--timeout", "120"});
  const auto output = interrupt_when_waiting(ringer);
  if (!output) GTEST_SKIP() << "no /proc status to watch";
  EXPECT_EQ(output->exit_code, 1);
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->err,
            "vrel: interrupted while waiting for the reply from bob; no message was taken (the "
            "message was delivered)\n");
  EXPECT_EQ(spool_pending_count("bob", vrelery), 1);
  ASSERT_TRUE(spool_enqueue("alice", "bob", "too late", vrelery));
  EXPECT_EQ(spool_pending_count("alice", vrelery), 1);
}

}  // namespace
