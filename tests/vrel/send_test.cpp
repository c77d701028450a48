// Sending: refusals, the running test, direct delivery, the spool fallback and the registry.
#include "vrel/send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.hpp"
#include "common/vrelery/home.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "support/test_listener.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

// Runs send_result against perches built by hand in a temporary home and checks both the returned
// outcome and what is left on disk. A typical test creates the target's perch, may register an
// address for it, sends, and then reads the spool database, the registry or the bytes a
// TestListener took in. The status follows from the perch and its recorded processes, while the
// route, socket or spool, depends on the registered address and on how the receiver behaves, so
// the two are checked separately. A registration has to be in place before the send.
class SendTest : public HomeTest {
 protected:
  fs::path vrelery = home.vrelery();

  // The default condition `1` is true for any row, so it counts the whole spool. The condition is
  // pasted in as it is, so text values need their own quotes.
  std::int64_t spooled(const std::string& id, const std::string& where = "1") {
    return count_rows(vrelery / id / "spool.db", "SELECT COUNT(*) FROM messages WHERE " + where);
  }
};

// No address is registered here, so an accepted message has to land in the spool and the status
// depends on the perch alone. Sent needs the ready marker, and a dead numeric pid turns it into
// Queued unless the recorded parent is alive. Missing info or a pid given as text does not count
// against the target.
TEST_F(SendTest, OutcomeFollowsTheTargetsPerchAndProcesses) {
  const std::string own = std::to_string(current_process_id());
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    const char* id;
    bool perch;
    std::optional<std::string> info;
    bool ready;
    const char* body;
    SendStatus status;
  } cases[] = {
      {"no-perch", false, std::nullopt, false, "hello", SendStatus::NoPerch},
      {"no-perch-blank", false, std::nullopt, false, "   ", SendStatus::NoPerch},
      {"blank", true, std::nullopt, false, " \t\n\xE3\x80\x80\xC2\xA0", SendStatus::EmptyMessage},
      {"offline", true, std::nullopt, false, "hello", SendStatus::Queued},
      {"ready-no-info", true, std::nullopt, true, "hello", SendStatus::Sent},
      {"ready-live-pid", true, info_text("listener", own), true, "hello", SendStatus::Sent},
      {"ready-dead-pid", true, info_text("listener", dead), true, "hello", SendStatus::Queued},
      {"ready-live-parent", true, info_text("listener", dead, own), true, "hello",
       SendStatus::Sent},
      {"ready-dead-parent", true, info_text("listener", dead, dead), true, "hello",
       SendStatus::Queued},
      {"ready-text-pid", true, info_text("listener", "\"4242\""), true, "hello", SendStatus::Sent},
      {"dead-pid-no-ready", true, info_text("listener", own), false, "hello", SendStatus::Queued},
  };
  for (const auto& c : cases) {
    if (c.perch) make_perch(vrelery, c.id, c.info, c.ready);
    const auto outcome = send_result(c.id, "alice", c.body);
    ASSERT_TRUE(outcome) << c.id << ": " << outcome.error().message;
    EXPECT_EQ(outcome->target, c.id);
    EXPECT_EQ(outcome->status, c.status) << c.id;
    EXPECT_EQ(outcome->queued, c.status == SendStatus::Queued) << c.id;
    // Sent and Queued both go through the spool here, so both leave the database and its marker;
    // NoPerch and EmptyMessage leave neither.
    const bool delivered = c.status == SendStatus::Sent || c.status == SendStatus::Queued;
    EXPECT_EQ(fs::exists(vrelery / c.id / "spool.db"), delivered) << c.id;
    EXPECT_EQ(fs::exists(vrelery / c.id / ".has-messages"), delivered) << c.id;
    if (!c.perch) {
      EXPECT_FALSE(fs::exists(vrelery / c.id)) << c.id;
    }
  }
}

// Trimming takes whitespace, including the em space U+2003, off both ends only: the line feed and
// the two-space indent inside the body are stored as sent.
TEST_F(SendTest, QueuedMessageIsTrimmedAndCarriesItsSender) {
  make_perch(vrelery, "bob", std::nullopt, false);
  ASSERT_TRUE(send_result("bob", "alice", " \t line one\n  line two \n\xE2\x80\x83"));
  ASSERT_TRUE(send_result("bob", "", "second"));
  EXPECT_EQ(spooled("bob"), 2);
  EXPECT_EQ(spooled("bob", "body = 'line one\n  line two' AND from_id = 'alice'"), 1);
  // An empty sender is stored as empty text, not as NULL, which `from_id = ''` would not match.
  EXPECT_EQ(spooled("bob", "body = 'second' AND from_id = ''"), 1);
  EXPECT_EQ(spooled("bob", "ttl_seconds = 0 AND delivered = 0 AND deferred = 0"), 2);
}

TEST_F(SendTest, IdentifiersThatNameNoPerchTouchNothing) {
  for (const char* id : {"", ".", "..", "../outside", "a/b", "a\\b", "c:d"}) {
    const auto outcome = send_result(id, "alice", "hello");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, SendStatus::NoPerch) << id;
  }
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(SendTest, ListeningTargetGetsTheFrameAndTheSpoolIsUntouched) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  make_perch(vrelery, "bob", std::nullopt, true);
  register_agent(vrelery, "bob", listener.address(), current_process_id());

  // The receiver reads while the sender waits for its confirmation (its orderly close).
  auto received = std::async(std::launch::async, [&] { return listener.accept_and_read_all(); });
  const auto outcome = send_result("bob", "alice", "  hi\nthere  ");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SendStatus::Sent);
  const std::string payload = "__REPLY_TO__:alice\nhi\nthere\n";
  // The frame is a four-byte big-endian length and the payload: 19 bytes for the reply line, 3 for
  // `hi` and 6 for `there`, each with its line feed, make 28, or 0x1c. The explicit size 4 keeps
  // the leading zero bytes, which would otherwise end the literal.
  EXPECT_EQ(received.get(), std::string("\0\0\0\x1c", 4) + payload);
  EXPECT_FALSE(fs::exists(vrelery / "bob" / "spool.db"));
  EXPECT_FALSE(fs::exists(vrelery / "bob" / ".has-messages"));
}

// The missing ready marker decides the status, but the registered address is tried all the same,
// so Queued here does not mean that the spool was used.
TEST_F(SendTest, NotRunningTargetWithAListenerIsQueuedButHandedOverDirectly) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  make_perch(vrelery, "bob", std::nullopt, false);
  register_agent(vrelery, "bob", listener.address(), current_process_id());

  auto received = std::async(std::launch::async, [&] { return listener.accept_and_read_all(); });
  const auto outcome = send_result("bob", "", "ping");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SendStatus::Queued);
  EXPECT_TRUE(outcome->queued);
  EXPECT_EQ(received.get(), std::string("\0\0\0\x05ping\n", 9));
  EXPECT_FALSE(fs::exists(vrelery / "bob" / "spool.db"));
}

TEST_F(SendTest, RefusedAddressFallsBackToTheSpoolAndDropsOnlyDeadRegistrations) {
  TestListener closed;
  ASSERT_TRUE(closed.is_open());
  const std::string refusing = closed.address();
  closed.close();

  make_perch(vrelery, "dead", std::nullopt, true);
  make_perch(vrelery, "live", std::nullopt, true);
  make_perch(vrelery, "garbled", std::nullopt, true);
  register_agent(vrelery, "dead", refusing, dead_pid());
  // Same refusing address as `dead`, but this pid is the test's own: a refused connection alone
  // must not delete the row.
  register_agent(vrelery, "live", refusing, current_process_id());
  register_agent(vrelery, "garbled", "localhost:80", dead_pid());

  for (const char* id : {"dead", "live", "garbled"}) {
    const auto outcome = send_result(id, "alice", "hello");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, SendStatus::Sent) << id;
    EXPECT_EQ(spooled(id), 1) << id;
  }
  const fs::path registry = vrelery / ".registry";
  EXPECT_EQ(count_rows(registry, "SELECT COUNT(*) FROM agents WHERE id = 'dead'"), 0);
  EXPECT_EQ(count_rows(registry, "SELECT COUNT(*) FROM agents WHERE id = 'live'"), 1);
  // An address that does not parse is never tried, so its row stays whatever its pid.
  EXPECT_EQ(count_rows(registry, "SELECT COUNT(*) FROM agents WHERE id = 'garbled'"), 1);
}

// A message with no place to go must come back as an error naming the target, and the marker must
// stay absent because it would announce a message that was never stored.
TEST_F(SendTest, MessageThatCanBeNeitherHandedOverNorStoredIsAnError) {
  const fs::path perch = make_perch(vrelery, "bob", std::nullopt, false);
  fs::create_directories(perch / "spool.db");  // a directory where the database should be
  const auto outcome = send_result("bob", "alice", "hello");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().message.find("bob"), std::string::npos) << outcome.error().message;
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
}

TEST_F(SendTest, ReceiverThatStopsReadingCostsABoundedWriteAndTheMessageIsSpooled) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  make_perch(vrelery, "bob", std::nullopt, true);
  register_agent(vrelery, "bob", listener.address(), current_process_id());
  // Far more than the socket buffers of a receiver that never reads can hold.
  const std::string body(8u << 20, 'x');

  auto sending = std::async(std::launch::async, [&] { return send_result("bob", "alice", body); });
  ASSERT_TRUE(listener.accept_and_hold());
  if (sending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    listener.reset_held();  // unblocks the write, so the test ends
    // The sending thread uses `body` by reference, so it has to finish before FAIL returns from
    // the test.
    sending.wait();
    FAIL() << "the send did not give up on a receiver that stopped reading";
  }
  const auto outcome = sending.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, SendStatus::Sent);
  EXPECT_EQ(spooled("bob"), 1);
}

// How the receiver ends the connection after the frame decides whether the send counts it as
// delivered: an orderly close or a receiver still holding the bytes means delivered; a reset
// (the receiver closed with bytes unread) means the message is spooled instead.
struct ReceiverEnding {
  const char* receiver;
  std::function<void(TestListener&)> behave;
  bool spooled;
};

class DeliveryDecisionTest : public SendTest {
 protected:
  // Gives each case a fresh listener and an agent numbered by position, `bob0`, `bob1` and so on;
  // a caller can use those names to look into a spool afterwards.
  void expect_decisions(const std::vector<ReceiverEnding>& cases) {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.receiver);
      const std::string id = "bob" + std::to_string(n++);
      TestListener listener;
      ASSERT_TRUE(listener.is_open());
      make_perch(vrelery, id, std::nullopt, true);
      register_agent(vrelery, id, listener.address(), current_process_id());
      std::thread receiver([&] { c.behave(listener); });
      const auto outcome = send_result(id, "alice", "hello there");
      // Joined before the fatal check: returning with a joinable thread would terminate the
      // program, and the thread uses `c` and `listener` by reference.
      receiver.join();
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->status, SendStatus::Sent);
      EXPECT_EQ(fs::exists(vrelery / id / "spool.db") && spooled(id) == 1, c.spooled);
    }
  }
};

TEST_F(DeliveryDecisionTest, OnlyAReceiverThatConfirmsKeepsTheMessage) {
  expect_decisions({
      {"reads the frame, then closes", [](TestListener& l) { (void)l.accept_and_read_all(); },
       false},
      // Holding the bytes without ever confirming: the sender stops waiting and stores the
      // message itself, under the connection's key, so a listener of ours would drop its copy.
      {"holds the bytes", [](TestListener& l) { (void)l.accept_and_hold(); }, true},
  });
  // `bob1` is the second case, the receiver that holds the bytes. The port varies between runs, so
  // the pattern leaves it open.
  EXPECT_EQ(count_rows(vrelery / "bob1" / "spool.db",
                       "SELECT COUNT(*) FROM messages WHERE handover LIKE 'abandoned 127.0.0.1:%'"),
            1);
}

TEST_F(DeliveryDecisionTest, ReceiverThatResetsAfterTheFrameLeavesTheMessageSpooled) {
  if (const auto why = TestListener::resets_look_orderly()) GTEST_SKIP() << *why;
  // Reading 0 or 2 bytes leaves part of the frame unread, which turns the close into a reset; 2
  // bytes are not even the whole length prefix.
  expect_decisions({
      {"dies without reading", [](TestListener& l) { (void)l.accept_read_and_close(0); }, true},
      {"closes after two bytes", [](TestListener& l) { (void)l.accept_read_and_close(2); }, true},
  });
}

// The sender is written into the frame's first line, so a line feed in it could start a second
// `__REPLY_TO__` line. Letters beyond ASCII are allowed, while control characters, path
// separators, colons, `..` and invalid UTF-8 make the send an error.
TEST_F(SendTest, SenderMustBeAnAgentIdentifierWithoutControlCharacters) {
  make_perch(vrelery, "bob", std::nullopt, false);
  const struct {
    std::string sender;
    bool accepted;
  } cases[] = {
      {"", true},
      {"alice", true},
      {"caf\xC3\xA9-2", true},
      {"mallory\n__REPLY_TO__:alice", false},
      {"tab\there", false},
      {"del\x7F", false},
      {"next\xC2\x85line", false},  // U+0085, a C1 control character
      {"a/b", false},
      {"..", false},
      {"c:d", false},
      {"bad\xFF", false},
  };
  // Running count over one shared spool: a refused sender must leave it as it was. The first case
  // is accepted, so the database exists before the first refusal, and the count ends at 3.
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    const auto outcome = send_result("bob", c.sender, "hello");
    EXPECT_EQ(outcome.has_value(), c.accepted);
    if (c.accepted) ++stored;
    EXPECT_EQ(spooled("bob"), stored);
  }
  // A target that is not valid UTF-8 is an error, unlike the readable but unusable names that
  // yield NoPerch. The literal is split because `\xFFb` would be read as one longer hex escape.
  EXPECT_FALSE(send_result("b\xFF"
                           "b",
                           "alice", "hello")
                   .has_value());
}

TEST_F(SendTest, LinksNeverLeadTheSendOutsideTheHome) {
  if (const auto why = symlinks_unavailable(home.path())) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  const fs::path outside = make_temp_dir();
  make_perch(outside, "target", std::nullopt, true);
  write_text(outside / "precious", "data");
  fs::create_directories(vrelery);
  fs::create_directory_symlink(outside / "target", vrelery / "linked");
  const fs::path perch = make_perch(vrelery, "bob", std::nullopt, false);
  // Writing the marker through this link would change `precious`; the send must store its message
  // without doing so.
  fs::create_symlink(outside / "precious", perch / ".has-messages");

  const auto linked = send_result("linked", "alice", "hello");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->status, SendStatus::NoPerch);
  EXPECT_FALSE(fs::exists(outside / "target" / "spool.db"));

  const auto outcome = send_result("bob", "alice", "hello");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SendStatus::Queued);
  EXPECT_EQ(spooled("bob"), 1);
  EXPECT_EQ(read_text(outside / "precious"), "data");
  fs::remove_all(outside);
}

}  // namespace
