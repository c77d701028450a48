// vrel's own tools in a running server, against a temporary home: reading the inbox once, a
// waiting inbox answered by a send from another process, a cancelled wait that takes nothing,
// peek then ack, the spools kept open across a perch that is removed and made again, a target
// stopped while the server runs, and join, leave and whoami acting for the server's identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "common/platform/process.hpp"
#include "vrel/mcp/running_server.hpp"
#include "vrel/mcp/tool.hpp"
#include "vrel/mcp/vrel_tools.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using namespace vrel::mcp::test;
using vrel::mcp::Json;

// A wait far longer than any test: only a message or a stop can end it.
constexpr double kLongWaitSeconds = 3600;

class VrelToolsTest : public HomeTest {
 protected:
  VrelToolsTest() { set_env("VREL", std::nullopt); }

  // The tool's structured result; fails the test when it is a tool error.
  static Json record(RunningServer& server, const Json& id) {
    const Json result = server.output.wait_for(id)["result"];
    EXPECT_EQ(result["isError"], false) << result;
    return result["structuredContent"];
  }

  // `vrel send --from FROM TARGET BODY` as another process, to its end.
  static void send_from_another_process(const std::string& from, const std::string& target,
                                        const std::string& body) {
    const CommandRun run = vrel_command({"send", "--from", from, target, body});
    EXPECT_EQ(run.status, 0) << run.err;
  }

  std::int64_t pending_rows(const std::string& id) {
    return count_rows(home.vrelery() / id / "spool.db",
                      "SELECT COUNT(*) FROM messages WHERE delivered = 0");
  }

  // Joins alice through the server, as an agent would first thing. A second join in one test
  // needs an id of its own: an answer is found by its id, and the first one is still there.
  void join_alice(RunningServer& server, const Json& call_id = "join") {
    server.input.write_line(call(call_id, "join", {{"state", "live"}}));
    const Json joined = record(server, call_id);
    EXPECT_EQ(joined["id"], "alice");
    EXPECT_EQ(joined["state"], "live");
  }
};

TEST_F(VrelToolsTest, InboxGivesQueuedMessagesOnceAndPeekOrLimitLeavesTheRest) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  send_from_another_process("bob", "alice", "one");
  send_from_another_process("carol", "alice", "two\nlines");

  const auto bodies = [](const Json& outcome) {
    std::vector<std::string> texts;
    for (const auto& message : outcome["messages"]) texts.push_back(message["body"]);
    return texts;
  };
  using Bodies = std::vector<std::string>;
  server.input.write_line(call(1, "inbox", {{"peek", true}}));
  EXPECT_EQ(bodies(record(server, 1)), (Bodies{"one", "two\nlines"}));
  server.input.write_line(call(2, "inbox", {{"limit", 1}}));
  const Json first = record(server, 2);
  EXPECT_EQ(first["id"], "alice");
  ASSERT_EQ(first["messages"].size(), 1u);
  EXPECT_EQ(first["messages"][0]["from"], "bob");
  EXPECT_EQ(first["messages"][0]["body"], "one");
  server.input.write_line(call(3, "inbox"));
  EXPECT_EQ(bodies(record(server, 3)), (Bodies{"two\nlines"}));
  server.input.write_line(call(4, "inbox", {{"wait_seconds", 0}}));
  EXPECT_EQ(bodies(record(server, 4)), Bodies{});
  server.stop();
  EXPECT_EQ(pending_rows("alice"), 0);
}

TEST_F(VrelToolsTest, AWaitingInboxIsAnsweredAfterASendFromAnotherProcessAndPingMeanwhile) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  server.input.write_line(call("wait", "inbox", {{"wait_seconds", kLongWaitSeconds}}));
  server.input.write_line(request("ping", "ping"));
  EXPECT_EQ(server.output.wait_for("ping")["result"], Json::object());
  // Nothing was sent yet, so the wait is still on.
  for (const auto& message : server.output.messages()) EXPECT_NE(message["id"], "wait");

  send_from_another_process("bob", "alice", "are you there?");
  const Json outcome = record(server, "wait");
  ASSERT_EQ(outcome["messages"].size(), 1u) << outcome;
  EXPECT_EQ(outcome["messages"][0]["from"], "bob");
  EXPECT_EQ(outcome["messages"][0]["body"], "are you there?");
  server.stop();
  EXPECT_EQ(pending_rows("alice"), 0);
}

// Bob (recorded as running: his process is this test) answers through a helper process; the
// ring tool gets that answer. A ring to an agent that is not running only queues the message.
TEST_F(VrelToolsTest, RingGetsTheAnswerOrQueuesForATargetNotRunning) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  const CommandRun joined =
      vrel_command({"join", "bob", "--pid", std::to_string(current_process_id())});
  ASSERT_EQ(joined.status, 0) << joined.err;

  Child answerer = start_test_child({"await-mail", "bob", "answer", "bob", "re: "});
  server.input.write_line(
      call("ring", "ring", {{"target", "bob"}, {"body", "ready?"}, {"timeout_seconds", 60}}));
  const Json replied = record(server, "ring");
  EXPECT_EQ(replied["status"], "sent_and_replied") << replied;
  EXPECT_EQ(replied["reply"], "re: ready?");
  auto answered = answerer.wait();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->exit_code, 0) << answered->err;

  make_perch(home.vrelery(), "carol", std::nullopt, false);
  server.input.write_line(call("queued", "ring", {{"target", "carol"}, {"body", "later"}}));
  const Json queued = record(server, "queued");
  EXPECT_EQ(queued["status"], "queued") << queued;
  EXPECT_EQ(queued["reply"], nullptr);
  server.stop();
  EXPECT_EQ(pending_rows("carol"), 1);
  EXPECT_EQ(pending_rows("alice"), 0);
}

TEST_F(VrelToolsTest, ACancelledWaitingInboxTakesNothingAndGetsNoAnswer) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  server.input.write_line(call("cancelled", "inbox", {{"wait_seconds", kLongWaitSeconds}}));
  server.input.write_line(cancel("cancelled"));
  server.input.write_line(request("ping", "ping"));
  server.output.wait_for("ping");

  // The message sent after the cancel is left for the next reader.
  send_from_another_process("bob", "alice", "for the next reader");
  server.input.write_line(call("next", "inbox", {{"wait_seconds", kLongWaitSeconds}}));
  const Json outcome = record(server, "next");
  ASSERT_EQ(outcome["messages"].size(), 1u) << outcome;
  EXPECT_EQ(outcome["messages"][0]["body"], "for the next reader");
  server.stop();
  for (const auto& message : server.output.messages()) EXPECT_NE(message["id"], "cancelled");
  EXPECT_EQ(pending_rows("alice"), 0);
}

// What the server runs when a call is cancelled before its answer is written: the messages an
// inbox read or a ring took become pending again, for the next read.
TEST_F(VrelToolsTest, InboxAndRingLeaveWhatGivesBackTheMessagesTheyTook) {
  const std::string own = std::to_string(current_process_id());
  for (const char* id : {"alice", "bob"}) {
    const CommandRun joined = vrel_command({"join", id, "--pid", own});
    ASSERT_EQ(joined.status, 0) << joined.err;
  }
  send_from_another_process("carol", "alice", "one");
  send_from_another_process("carol", "alice", "two");
  const auto tools = mcp::vrel_tools();
  const auto tool = [&](std::string_view name) -> const mcp::Tool& {
    return *std::ranges::find(tools, name, &mcp::Tool::name);
  };
  const std::optional<std::string> alice = "alice";
  const auto run = [&](std::string_view name, const Json& arguments,
                       std::function<void()>& give_back) {
    const auto outcome = tool(name).run(mcp::ToolCall{arguments, alice, {}, &give_back});
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? Json::parse(*outcome) : Json();
  };

  std::function<void()> peek_back;
  EXPECT_EQ(run("inbox", {{"peek", true}}, peek_back)["messages"].size(), 2u);
  EXPECT_FALSE(peek_back) << "a peek takes nothing";

  std::function<void()> inbox_back;
  EXPECT_EQ(run("inbox", Json::object(), inbox_back)["messages"].size(), 2u);
  EXPECT_EQ(pending_rows("alice"), 0);
  ASSERT_TRUE(inbox_back);
  inbox_back();
  EXPECT_EQ(pending_rows("alice"), 2);
  EXPECT_TRUE(fs::exists(home.vrelery() / "alice" / ".has-messages"));
  std::function<void()> again;
  EXPECT_EQ(run("inbox", Json::object(), again)["messages"].size(), 2u);

  Child answerer = start_test_child({"await-mail", "bob", "answer", "bob", "re: "});
  std::function<void()> ring_back;
  const Json replied =
      run("ring", {{"target", "bob"}, {"body", "ready?"}, {"timeout_seconds", 60}}, ring_back);
  EXPECT_EQ(replied["reply"], "re: ready?") << replied;
  const auto answered = answerer.wait();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->exit_code, 0) << answered->err;
  EXPECT_EQ(pending_rows("alice"), 0);
  ASSERT_TRUE(ring_back);
  ring_back();
  const Json reread = run("inbox", Json::object(), again);
  ASSERT_EQ(reread["messages"].size(), 1u) << reread;
  EXPECT_EQ(reread["messages"][0]["body"], "re: ready?");
}

TEST_F(VrelToolsTest, JoinLeaveAndWhoamiActForTheServersIdentity) {
  RunningServer server(mcp::vrel_tools(), "alice");
  server.input.write_line(call(1, "whoami"));
  EXPECT_EQ(record(server, 1), Json::parse(R"({"vrel_id":"alice","is_live":false})"));
  server.input.write_line(call(2, "leave"));
  const Json refused = server.output.wait_for(2)["result"];
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["content"][0]["text"], "no perch for alice: run vrel join");

  join_alice(server);
  EXPECT_TRUE(fs::exists(home.vrelery() / "alice" / "ready"));
  server.input.write_line(call(3, "whoami"));
  EXPECT_EQ(record(server, 3), Json::parse(R"({"vrel_id":"alice","is_live":true})"));

  server.input.write_line(call(4, "leave"));
  EXPECT_EQ(record(server, 4), Json::parse(R"({"id":"alice","left":true})"));
  EXPECT_FALSE(fs::exists(home.vrelery() / "alice" / "ready"));
  // Mail sent while away waits for the return.
  send_from_another_process("bob", "alice", "while you were out");
  EXPECT_EQ(pending_rows("alice"), 1);

  server.input.write_line(call(5, "join", {{"mode", "test"}}));
  const Json back = record(server, 5);
  EXPECT_EQ(back["state"], "listener");
  EXPECT_EQ(back["pending"], 1);
  server.input.write_line(call(6, "join", {{"state", "asleep"}}));
  EXPECT_EQ(server.output.wait_for(6)["result"]["isError"], true);
}

// The two-step read: peek shows the messages with their row ids and takes nothing; ack marks
// exactly those rows, and says which were no longer pending.
TEST_F(VrelToolsTest, PeekThenAckTakesExactlyTheRowsGiven) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  send_from_another_process("bob", "alice", "first");
  send_from_another_process("bob", "alice", "second");
  server.input.write_line(call(1, "inbox", {{"peek", true}}));
  const Json peeked = record(server, 1);
  ASSERT_EQ(peeked["messages"].size(), 2u) << peeked;
  const std::int64_t first = peeked["messages"][0]["id"];
  const std::int64_t second = peeked["messages"][1]["id"];

  server.input.write_line(call(2, "ack", {{"rows", {first}}}));
  EXPECT_EQ(record(server, 2),
            (Json{{"id", "alice"}, {"acked", {first}}, {"not_pending", Json::array()}}));
  EXPECT_EQ(pending_rows("alice"), 1);
  server.input.write_line(call(3, "ack", {{"rows", {first, second, 424242}}}));
  EXPECT_EQ(record(server, 3),
            (Json{{"id", "alice"}, {"acked", {second}}, {"not_pending", {first, 424242}}}));
  EXPECT_EQ(pending_rows("alice"), 0);

  const struct {
    Json rows;
    const char* error;
  } refused[] = {
      {Json::array(), "ack: argument \"rows\" must hold at least 1 item"},
      {{0}, "ack: item 1 of argument \"rows\" must be at least 1"},
      {{1, "2"}, "ack: item 2 of argument \"rows\" must be an integer"},
      {{1.5}, "ack: item 1 of argument \"rows\" must be an integer"},
      {7, "ack: argument \"rows\" must be an array"},
  };
  int id = 10;
  for (const auto& c : refused) {
    server.input.write_line(call(++id, "ack", {{"rows", c.rows}}));
    const Json result = server.output.wait_for(id)["result"];
    EXPECT_EQ(result["isError"], true) << c.rows;
    EXPECT_EQ(result["content"][0]["text"], c.error) << c.rows;
  }
}

// The server keeps its spools open between calls. When an agent is stopped and joins again, its
// perch and spool are new: the next read and the next send use the new spool, and a read in
// between says the perch is gone (it does not bring it back).
TEST_F(VrelToolsTest, KeptSpoolsFollowAPerchThatWasRemovedAndMadeAgain) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  make_perch(home.vrelery(), "bob", std::nullopt, false);
  send_from_another_process("bob", "alice", "before");
  server.input.write_line(call(1, "inbox"));
  EXPECT_EQ(record(server, 1)["messages"].size(), 1u);
  server.input.write_line(call(2, "send", {{"target", "bob"}, {"body", "one"}}));
  EXPECT_EQ(record(server, 2)["status"], "queued");

  fs::remove_all(home.vrelery() / "bob");
  std::error_code removed;
  fs::remove_all(home.vrelery() / "alice", removed);
  if (removed) {
    // The server keeps its own agent's spool open, and Windows cannot remove an open file.
    GTEST_SKIP() << "an open spool cannot be removed here: " << removed.message();
  }
  server.input.write_line(call(3, "inbox"));
  const Json gone = server.output.wait_for(3)["result"];
  EXPECT_EQ(gone["isError"], true);
  EXPECT_EQ(gone["content"][0]["text"], "no perch for alice: run vrel join");
  EXPECT_FALSE(fs::exists(home.vrelery() / "alice"));

  join_alice(server, "join again");
  make_perch(home.vrelery(), "bob", std::nullopt, false);
  send_from_another_process("carol", "alice", "after");
  server.input.write_line(call(4, "inbox"));
  const Json after = record(server, 4);
  ASSERT_EQ(after["messages"].size(), 1u) << after;
  EXPECT_EQ(after["messages"][0]["body"], "after");
  server.input.write_line(call(5, "send", {{"target", "bob"}, {"body", "two"}}));
  EXPECT_EQ(record(server, 5)["status"], "queued");
  EXPECT_EQ(count_rows(home.vrelery() / "bob" / "spool.db",
                       "SELECT COUNT(*) FROM messages WHERE body = 'two' AND delivered = 0"),
            1);
}

// Sending keeps no connection that would stop the target's perch from being removed (Windows
// cannot remove a file that is open): `vrel stop` of the target works while the server runs.
TEST_F(VrelToolsTest, ATargetSentToCanBeStoppedWhileTheServerRuns) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  make_perch(home.vrelery(), "bob", std::nullopt, false);
  server.input.write_line(call(1, "send", {{"target", "bob"}, {"body", "one"}}));
  EXPECT_EQ(record(server, 1)["status"], "queued");

  const CommandRun stopped = vrel_command({"stop", "bob"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_FALSE(fs::exists(home.vrelery() / "bob"));
  server.input.write_line(call(2, "send", {{"target", "bob"}, {"body", "two"}}));
  EXPECT_EQ(record(server, 2)["status"], "no_perch");
}

// A waiting inbox holds the kept connection to the agent's spool; a read meanwhile opens its own.
TEST_F(VrelToolsTest, AReadWhileAnInboxWaitsUsesItsOwnConnection) {
  RunningServer server(mcp::vrel_tools(), "alice");
  join_alice(server);
  server.input.write_line(call("wait", "inbox", {{"wait_seconds", kLongWaitSeconds}}));
  server.input.write_line(call(1, "inbox", {{"peek", true}}));
  EXPECT_EQ(record(server, 1)["messages"], Json::array());
  send_from_another_process("bob", "alice", "for the waiting one");
  const Json waited = record(server, "wait");
  ASSERT_EQ(waited["messages"].size(), 1u) << waited;
  EXPECT_EQ(waited["messages"][0]["body"], "for the waiting one");
  server.input.write_line(call(2, "inbox", {{"peek", true}}));
  EXPECT_EQ(record(server, 2)["messages"], Json::array());
}

}  // namespace
