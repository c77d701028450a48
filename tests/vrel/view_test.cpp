// The person's view from the command line: `vrel send --all` (broadcast) and `vrel log`, with
// real perches, spools, a listening agent and other processes sending meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/process.hpp"
#include "vrel/broadcast.hpp"
#include "vrel/log.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "support/test_listener.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

class ViewTest : public HomeTest {
 protected:
  // VREL is removed from the environment so that a value inherited from the shell running the
  // tests cannot reach the code under test.
  ViewTest() { set_env("VREL", std::nullopt); }
  fs::path vrelery = home.vrelery();
  // The test's own process id names a process that is certainly alive for as long as the test
  // runs.
  const std::string own_pid = std::to_string(current_process_id());

  // The condition is pasted into the SQL text as it stands; the default "1" is true for each row,
  // so it counts the whole spool.
  std::int64_t rows(const std::string& id, const std::string& where = "1") {
    return count_rows(vrelery / id / "spool.db", "SELECT COUNT(*) FROM messages WHERE " + where);
  }
};

TEST_F(ViewTest, BroadcastReachesEveryOtherPerchAsASingleSendWould) {
  make_perch(vrelery, "alice", info_text("live", own_pid), true);  // the sender
  make_perch(vrelery, "bob", info_text("listener", own_pid), true);   // running: listens
  make_perch(vrelery, "carol", info_text("listener", own_pid), false);  // not running
  // A plain file lying among the perch directories must not turn up as a target in the expected
  // output.
  write_text(vrelery / "not-a-perch", "");
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  register_agent(vrelery, "bob", listener.address(), current_process_id());
  // The listener has to accept on another thread, because vrel_command keeps this one busy until
  // the send is over. The lambda holds the listener by reference, which works because the listener
  // is declared first and so destroyed last.
  auto received = std::async(std::launch::async, [&] { return listener.accept_and_read_all(); });

  const CommandRun run = vrel_command({"send", "--all", "--from", "alice", "hello", "all"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Comparing the whole text pins the order of keys and targets, and also shows that neither alice
  // nor the plain file is listed.
  EXPECT_EQ(run.out,
            "{\"status\":\"broadcast\",\"targets\":["
            "{\"target\":\"bob\",\"status\":\"sent\",\"queued\":false},"
            "{\"target\":\"carol\",\"status\":\"queued\",\"queued\":true}]}\n");
  const auto frame = received.get();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find("__REPLY_TO__:alice\nhello all\n"), std::string::npos);
  EXPECT_EQ(rows("carol", "from_id = 'alice' AND body = 'hello all'"), 1);
  EXPECT_FALSE(fs::exists(vrelery / "alice" / "spool.db"));  // not to the sender itself

  // A blank body is refused for each target, as a single send refuses it.
  const auto blank = broadcast_result("alice", " \n ");
  // A result exists even though the body is refused: refusals are reported per target, while an
  // unusable sender yields no result at all.
  ASSERT_TRUE(blank);
  ASSERT_EQ(blank->targets.size(), 2u);
  EXPECT_EQ(blank->targets[1].status, "empty_message");
  // An empty_message refusal does not count as a failed broadcast.
  EXPECT_FALSE(broadcast_failed(*blank));
  // A sender that is no agent identifier sends nothing.
  EXPECT_FALSE(broadcast_result("a/b", "hi"));
  EXPECT_EQ(vrel_command({"send", "--all", "--from", "a/b", "hi"}).status, 1);
}

TEST_F(ViewTest, ABroadcastTargetThatCannotStoreIsFailedAndTheOthersGetTheirs) {
  make_perch(vrelery, "bob", info_text("listener", own_pid), false);
  make_perch(vrelery, "carol", info_text("listener", own_pid), false);
  // A directory occupying the database's path makes the store fail for bob alone.
  fs::create_directories(vrelery / "bob" / "spool.db");  // no database can be opened there
  const CommandRun run = vrel_command({"send", "--all", "--from", "alice", "hi"});
  // One failed target is enough for exit status 1, although carol's message was queued.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "{\"status\":\"broadcast\",\"targets\":["
            "{\"target\":\"bob\",\"status\":\"failed\",\"queued\":false},"
            "{\"target\":\"carol\",\"status\":\"queued\",\"queued\":true}]}\n");
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix check
  // and later text in the error is ignored.
  EXPECT_EQ(run.err.rfind("vrel: message to bob was neither delivered nor queued", 0), 0u)
      << run.err;
  EXPECT_EQ(rows("carol"), 1);
}

TEST_F(ViewTest, SendAllTakesEveryWordAsTheBodyAndNeedsOne) {
  make_perch(vrelery, "bob", std::nullopt, false);
  // The "--" ends the options, so "-x" becomes a word of the body and is joined to "y" by one
  // space.
  EXPECT_EQ(vrel_command({"send", "--all", "--", "-x", "y"}).status, 0);
  EXPECT_EQ(rows("bob", "body = '-x y'"), 1);
  // A lone "-" takes the body from standard input; the final newline is dropped and the inner one
  // kept.
  EXPECT_EQ(vrel_command({"send", "--all", "-"}, std::string("from\nstdin\n")).status, 0);
  EXPECT_EQ(rows("bob", "body = 'from\nstdin'"), 1);
  for (const auto& args : {std::vector<std::string>{"send", "--all"}, {"send", "bob"}}) {
    const CommandRun run = vrel_command(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ViewTest, LogPrintsOneLinePerMessageOldestFirstAndMarksNothing) {
  make_perch(vrelery, "alice", std::nullopt, false);
  make_perch(vrelery, "bob", std::nullopt, false);
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "one <b>"}).status, 0);
  ASSERT_EQ(vrel_command({"send", "--from", "bob", "alice", "two"}).status, 0);
  ASSERT_EQ(vrel_command({"inbox", "bob"}).status, 0);  // delivers "one"
  // The two sends may carry the same timestamp. Moving alice's message 5 later fixes the order:
  // bob's comes first, which sorting by perch name would not give.
  exec_sql(vrelery / "alice" / "spool.db", "UPDATE messages SET created_at = created_at + 5");

  const CommandRun run = vrel_command({"log"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<nlohmann::ordered_json> lines;
  // Each pass parses up to the next newline and resumes just after it: a first line of 10
  // characters ends at index 10 and the next starts at 11.
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t end = run.out.find('\n', at);
    lines.push_back(nlohmann::ordered_json::parse(run.out.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0]["to"], "bob");
  EXPECT_EQ(lines[0]["from"], "alice");
  EXPECT_EQ(lines[0]["body"], "one <b>");
  EXPECT_TRUE(lines[0]["delivered_at"].is_number_integer());
  EXPECT_EQ(lines[1]["to"], "alice");
  EXPECT_TRUE(lines[1]["delivered_at"].is_null());
  const std::vector<std::string> keys = {"id", "to", "from", "body", "created_at", "delivered_at"};
  std::vector<std::string> got;
  // ordered_json keeps keys in the order they were printed; the plain json type would sort them
  // and hide a changed order.
  for (const auto& [key, value] : lines[1].items()) got.push_back(key);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(rows("alice", "delivered = 0"), 1);

  // Both messages passed between alice and bob, so only the pattern excludes "one <b>"; "TWO"
  // finding "two" shows that case is ignored.
  EXPECT_EQ(vrel_command({"log", "--agent", "alice", "--with", "bob", "--grep", "TWO"}).out,
            lines[1].dump() + "\n");
  // The limit keeps the newest message, even though output runs oldest first.
  EXPECT_EQ(vrel_command({"log", "--limit", "1"}).out, lines[1].dump() + "\n");
  EXPECT_EQ(vrel_command({"log", "--since", "0", "--agent", "nobody"}).out, "");
  EXPECT_EQ(vrel_command({"log", "--with", "bob"}).status, 2);  // --with needs --agent
  EXPECT_EQ(vrel_command({"log", "--limit", "0"}).status, 2);
}

// A follower sees what another process queues, also to a perch that appears meanwhile, and ends
// cleanly when stopped.
TEST_F(ViewTest, FollowingPrintsMessagesQueuedByOtherProcessesUntilStopped) {
  make_perch(vrelery, "bob", std::nullopt, false);
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "before"}).status, 0);
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::stop_source stop;
  LogRequest request;
  request.follow = true;
  request.stop = stop.get_token();
  auto follower = std::async(std::launch::async, [&] {
    return log_messages(
        request,
        [&](const LogMessage& message) {
          std::lock_guard lock(mutex);
          bodies.push_back(message.body);
          return true;
        },
        {});
  });
  // Polls every 20 ms for up to 20 seconds. The inner block releases the mutex before sleeping, so
  // the follower's callback can append meanwhile.
  const auto seen = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (bodies.size() >= count) return true;
      }
      sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // This message was queued before the follower started, so following also prints what is already
  // stored. Waiting after each send keeps the arrival order fixed.
  ASSERT_TRUE(seen(1));
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "after"}).status, 0);
  ASSERT_TRUE(seen(2));
  // The perch for dora is created only now, while the follower is already running.
  ASSERT_EQ(vrel_command({"join", "dora"}).status, 0);
  ASSERT_EQ(vrel_command({"send", "--from", "bob", "dora", "to the newcomer"}).status, 0);
  ASSERT_TRUE(seen(3));
  stop.request_stop();
  ASSERT_EQ(follower.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(follower.get());
  std::lock_guard lock(mutex);
  // The helper accepts a count that is too high, so this exact comparison is what catches a
  // message printed twice.
  EXPECT_EQ(bodies, (std::vector<std::string>{"before", "after", "to the newcomer"}));
}

}  // namespace
