// Reading an inbox through the vrel command: once and only once, in order, with a limit, a peek
// or a wait, while other processes send and read at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/spool/spool.hpp"
#include "support/processes.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "vrel/inbox.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using Json = nlohmann::json;

class InboxTest : public HomeTest {
 protected:
  InboxTest() {
    set_env("VREL", std::nullopt);
    EXPECT_EQ(vrel_command({"join", "bob"}).status, 0);
  }
  fs::path vrelery = home.vrelery();
  fs::path spool = vrelery / "bob" / "spool.db";
  fs::path marker = vrelery / "bob" / ".has-messages";

  Json inbox(const std::vector<std::string>& args) {
    const CommandRun run = vrel_command(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    return Json::parse(run.out, nullptr, false);
  }
  std::int64_t pending() { return spool_pending_count("bob", vrelery).value_or(-1); }
};

std::vector<std::string> bodies(const Json& outcome) {
  std::vector<std::string> out;
  for (const auto& m : outcome["messages"]) out.push_back(m["body"]);
  return out;
}

TEST_F(InboxTest, MessagesAreGivenOnceInOrder) {
  EXPECT_EQ(vrel_command({"inbox", "bob"}).out, "{\"id\":\"bob\",\"messages\":[]}\n");
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "first"}).status, 0);
  ASSERT_EQ(vrel_command({"send", "--from", "carol", "bob", "second \"quoted\""}).status, 0);
  EXPECT_TRUE(fs::exists(marker));

  const Json got = inbox({"inbox", "bob"});
  ASSERT_EQ(got["messages"].size(), 2u) << got;
  EXPECT_EQ(got["id"], "bob");
  EXPECT_EQ(got["messages"][0]["from"], "alice");
  EXPECT_EQ(got["messages"][0]["body"], "first");
  EXPECT_LT(got["messages"][0]["id"].get<std::int64_t>(), got["messages"][1]["id"].get<std::int64_t>());
  EXPECT_GT(got["messages"][0]["created_at"].get<std::int64_t>(), 1700000000);
  EXPECT_EQ(got["messages"][1]["body"], "second \"quoted\"");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(vrel_command({"inbox", "bob"}).out, "{\"id\":\"bob\",\"messages\":[]}\n");
}

TEST_F(InboxTest, PeekAndLimitLeaveTheRestPending) {
  for (const char* body : {"m1", "m2", "m3"}) {
    ASSERT_EQ(vrel_command({"send", "bob", body}).status, 0);
  }
  EXPECT_EQ(bodies(inbox({"inbox", "bob", "--peek"})), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(bodies(inbox({"inbox", "bob", "--peek", "--limit", "1"})), std::vector<std::string>{"m1"});
  EXPECT_EQ(pending(), 3);
  EXPECT_EQ(bodies(inbox({"inbox", "--limit", "2", "bob"})), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(fs::exists(marker));
  set_env("VREL", "bob");  // the ID defaults to $VREL
  EXPECT_EQ(bodies(inbox({"inbox"})), std::vector<std::string>{"m3"});
  EXPECT_EQ(pending(), 0);
}

// A row another program wrote with text that is not UTF-8 is shown with replacement characters;
// it never keeps the other messages from being shown.
TEST_F(InboxTest, ARowThatIsNotUtf8DoesNotSpoilTheRead) {
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "before"}).status, 0);
  exec_sql(spool, "INSERT INTO messages (from_id, body, created_at) VALUES "
                  "(CAST(X'6D61FF' AS TEXT), CAST(X'6279C0' AS TEXT), 1)");
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "after"}).status, 0);
  const Json got = inbox({"inbox", "bob"});
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"before", "by\xEF\xBF\xBD", "after"}));
  EXPECT_EQ(got["messages"][1]["from"], "ma\xEF\xBF\xBD");
  EXPECT_EQ(pending(), 0);
}

// The two-step read: peek shows, ack marks exactly the rows given that are still pending.
TEST_F(InboxTest, PeekThenAckMarksExactlyThoseRows) {
  for (const char* body : {"m1", "m2", "m3"}) {
    ASSERT_EQ(vrel_command({"send", "bob", body}).status, 0);
  }
  const Json peeked = inbox({"inbox", "bob", "--peek"});
  const auto row = [&](int i) { return std::to_string(peeked["messages"][i]["id"].get<std::int64_t>()); };
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // nullptr: only the status is checked
  } cases[] = {
      {{"ack", "--id", "bob", row(0), row(2)}, 0, nullptr},
      {{"ack", "--id", "bob", row(0), "999"}, 0, nullptr},
      {{"ack", "--id", "ghost", row(1)}, 1, nullptr},
      {{"ack", "--id", "bob"}, 2, nullptr},
      {{"ack", "--id", "bob", "0"}, 2, nullptr},
      {{"ack", "--id", "bob", "x"}, 2, nullptr},
  };
  std::vector<std::string> outs;
  for (const auto& c : cases) {
    const CommandRun run = vrel_command(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    outs.push_back(run.out);
  }
  EXPECT_EQ(outs[0], "{\"id\":\"bob\",\"acked\":[" + row(0) + "," + row(2) + "],\"not_pending\":[]}\n");
  EXPECT_EQ(outs[1], "{\"id\":\"bob\",\"acked\":[],\"not_pending\":[" + row(0) + ",999]}\n");
  EXPECT_EQ(bodies(inbox({"inbox", "bob"})), std::vector<std::string>{"m2"});
  set_env("VREL", "bob");  // the agent defaults to $VREL
  EXPECT_EQ(vrel_command({"ack", row(1)}).out, "{\"id\":\"bob\",\"acked\":[],\"not_pending\":[" + row(1) + "]}\n");
}

TEST_F(InboxTest, ErrorsAndUsageMistakes) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;  // the start of standard error
  } cases[] = {
      {{"inbox", "ghost"}, 1, "vrel: no perch for ghost: run vrel join\n"},
      {{"inbox"}, 2, "vrel: inbox needs an ID"},
      {{"inbox", "bob", "--limit", "0"}, 2, "vrel: "},
      {{"inbox", "bob", "--wait", "-1"}, 2, "vrel: "},
      {{"inbox", "bob", "--wait", "soon"}, 2, "vrel: "},
  };
  for (const auto& c : cases) {
    const CommandRun run = vrel_command(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }

  write_text(spool, std::string(4096, 'x'));
  const CommandRun broken = vrel_command({"inbox", "bob"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("not a database"), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find("spool.db"), std::string::npos) << broken.err;
}

TEST_F(InboxTest, WaitWakesOnASendFromAnotherProcessAndTimesOutCleanly) {
  EXPECT_EQ(vrel_command({"inbox", "bob", "--wait", "0.2"}).out, "{\"id\":\"bob\",\"messages\":[]}\n");

  Child reader = start_vrel_command({"inbox", "bob", "--wait", "60"});
  Child sender = start_test_child({"sleep", "300", "enqueue", "bob", "alice", "1"});
  auto sent = sender.wait();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->exit_code, 0) << sent->err;
  auto read = reader.wait();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exit_code, 0) << read->err;
  const Json got = Json::parse(read->out, nullptr, false);
  EXPECT_EQ(bodies(got), std::vector<std::string>{"alice:0"}) << read->out;
  EXPECT_EQ(pending(), 0);
}

// A waiting reader whose caller has gone (a cancelled call) before it read takes nothing; a read
// without a wait blocks on nothing, so a stop does not concern it.
TEST_F(InboxTest, AWaitingReaderStoppedBeforeReadingTakesNothing) {
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "keep me"}).status, 0);
  std::stop_source gone;
  gone.request_stop();
  const auto waiting = inbox_result(
      InboxRequest{"bob", false, std::nullopt, std::chrono::milliseconds(60000), gone.get_token()});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message, "interrupted while waiting for mail; no message was taken");
  EXPECT_EQ(pending(), 1);

  const auto plain = inbox_result(InboxRequest{"bob", false, std::nullopt, std::nullopt, gone.get_token()});
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_EQ(plain->messages.size(), 1u);
  EXPECT_EQ(plain->messages[0].body, "keep me");
  EXPECT_EQ(pending(), 0);
}

// Several senders and two readers at once: every message reaches exactly one reader.
TEST_F(InboxTest, ConcurrentReadersNeverShareAMessageAndTogetherGetAll) {
  constexpr int kSenders = 4;
  constexpr int kEach = 40;
  const fs::path gate = home.path() / "go";
  std::vector<Child> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(start_test_child(
        {"await-file", gate.string(), "enqueue", "bob", "s" + std::to_string(i), std::to_string(kEach)}));
  }

  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::int64_t> ids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto read_until_all = [&] {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (received.size() >= kSenders * kEach) return;
      }
      if (std::chrono::steady_clock::now() > deadline) return;
      const CommandRun run = vrel_command({"inbox", "bob", "--limit", "7", "--wait", "5"});
      EXPECT_EQ(run.status, 0) << run.err;
      const Json got = Json::parse(run.out, nullptr, false);
      std::lock_guard lock(mutex);
      for (const auto& m : got["messages"]) {
        received.push_back(m["body"]);
        ids.push_back(m["id"]);
      }
    }
  };
  std::thread first(read_until_all);
  std::thread second(read_until_all);
  write_text(gate, "");
  for (auto& sender : senders) {
    auto done = sender.wait();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 0) << done->err;
  }
  first.join();
  second.join();

  EXPECT_EQ(received.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size());
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(pending(), 0);
}

// A sender ended at an arbitrary point, racing with a limited reader: whatever stays pending is
// announced by the marker.
TEST_F(InboxTest, NoPendingMessageIsLeftWithoutAMarker) {
  Child sender = start_test_child({"enqueue", "bob", "alice", "1000000"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pending() < 20 && std::chrono::steady_clock::now() < deadline) {
    (void)vrel_command({"inbox", "bob", "--limit", "3"});
  }
  sender.terminate();
  (void)sender.wait();
  sender.release();

  // The sender may have died between its commit and its marker; a reader's take restores it.
  (void)vrel_command({"inbox", "bob", "--limit", "1"});
  ASSERT_GT(pending(), 0);
  EXPECT_TRUE(fs::exists(marker));
  (void)vrel_command({"inbox", "bob"});
  EXPECT_EQ(pending(), 0);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
