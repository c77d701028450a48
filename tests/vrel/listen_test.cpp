// Listening for direct deliveries in process: refusals, the registry row, messages landing in
// the spool, many senders at once, senders that misbehave, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/child.hpp"
#include "common/platform/listener.hpp"
#include "common/platform/process.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "support/env.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"
#include "support/test_listener.hpp"
#include "vrel/listen.hpp"
#include "vrel/send.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deadline is taken at the call, so each write gets its own 10 s.
Clock::time_point write_deadline() { return Clock::now() + 10s; }

// The listener runs inside the test process: start() opens it and serves on a second thread, the
// test sends through send_result or writes raw bytes over connect(), and stop_serving() ends the
// loop through the shared flag. The spool can then be read with no server running.
class ListenTest : public HomeTest {
 protected:
  ListenTest() { make_perch(vrelery, "bob", std::nullopt, false); }
  // The order matters: without the flag the wait would not end, and serve() uses *listening until
  // it returns, so stop_listening comes last. A test that never called start() has no valid future
  // and nothing to stop.
  ~ListenTest() override {
    stopping = true;
    if (server.valid()) server.wait();
    if (listening) stop_listening(*listening);
  }

  // Starts listening for "bob" and serves on a thread of its own until stop_serving.
  void start(ListenOptions wanted = {}) {
    // The id is always bob, whatever the caller passed, since his is the perch the constructor
    // makes.
    wanted.id = "bob";
    options = wanted;
    auto started = start_listening(options);
    // A failed assertion leaves this helper but not the test, so `listening` stays empty and a
    // test that goes on to use it must check it first.
    ASSERT_TRUE(started) << started.error().message;
    listening.emplace(std::move(*started));
    // The thread reads `listening` and `options` through `this`, so neither may be replaced while
    // it serves.
    server = std::async(std::launch::async, [this] {
      (void)serve(*listening, options, nullptr, [this] { return stopping.load(); });
    });
  }

  // Asks the server to stop; false when it has not returned within 30 s.
  bool stop_serving() {
    stopping = true;
    // wait_for leaves the future valid, so the destructor can wait on it again.
    return server.wait_for(30s) == std::future_status::ready;
  }

  // Waits (at most 20 s) until bob's spool holds at least `count` messages; gives the number.
  std::int64_t wait_for_messages(std::int64_t count) {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      const auto pending = spool_pending_count("bob", vrelery);
      // The count is of pending messages. If the last attempt to read it failed, the result is -1,
      // which matches no expected number.
      if ((pending && *pending >= count) || Clock::now() > deadline) return pending.value_or(-1);
      sleep_for(10ms);
    }
  }

  // The condition is pasted into the SQL as it stands, so "1" counts the whole table.
  std::int64_t spooled(const std::string& where) {
    return count_rows(vrelery / "bob" / "spool.db", "SELECT COUNT(*) FROM messages WHERE " + where);
  }

  TcpStream connect() {
    // This goes around send_result so that a test can write broken frames. It needs a successful
    // start(), because neither `listening` nor the parsed address is checked.
    auto stream = tcp_connect(*parse_socket_address(listening->address), 2000ms);
    EXPECT_TRUE(stream) << stream.error().message;
    return stream ? std::move(*stream) : TcpStream();
  }

  fs::path vrelery = home.vrelery();
  ListenOptions options;
  std::optional<Listening> listening;
  // Written by the test thread and read by the serving thread, hence atomic.
  std::atomic<bool> stopping{false};
  std::future<void> server;
};

// Reads until the listener closes the connection: true when it did within 30 s.
bool closed_by_listener(TcpStream& stream) {
  const auto deadline = Clock::now() + 30s;
  char buffer[256];
  for (;;) {
    auto got = tcp_read_some(stream, buffer, deadline);
    // Any error but the timeout means that the connection is gone. The timeout is recognised by
    // its text, so a change of that wording would make an open connection count as closed.
    if (!got) return got.error().message != "read from socket: timed out";  // reset counts
    // Zero bytes is the orderly end of the stream; data that arrives earlier is thrown away and
    // reading goes on.
    if (*got == 0) return true;
  }
}

// Gives the length as four bytes, highest first: 1001 is 0x3E9 and becomes 00 00 03 E9. The size
// is passed to the string because the bytes may contain zeros and have no terminator.
std::string length_field(std::uint32_t length) {
  const char bytes[] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8), static_cast<char>(length)};
  return std::string(bytes, 4);
}

TEST_F(ListenTest, RefusesWhatItCannotServe) {
  const struct {
    const char* id;
    const char* address;
    const char* error;
  } cases[] = {
      {"carol", "127.0.0.1:0", "no perch for carol: run vrel join"},
      {"a/b", "127.0.0.1:0", "no perch for a/b: run vrel join"},
      {"bob", "localhost:0", "not a socket address: localhost:0"},
      {"bob", "127.0.0.1", "not a socket address: 127.0.0.1"},
      {"bob", "0.0.0.0:0", "0.0.0.0:0 is not a loopback address"},
      {"bob", "[::]:0", "[::]:0 is not a loopback address"},
      {"bob", "192.0.2.1:0", "192.0.2.1:0 is not a loopback address"},
  };
  for (const auto& c : cases) {
    ListenOptions refused;
    refused.id = c.id;
    refused.address = c.address;
    const auto started = start_listening(refused);
    ASSERT_FALSE(started) << c.id << " " << c.address;
    // rfind from position 0 can match only at the start, so this checks a prefix and the message
    // may say more after it.
    EXPECT_EQ(started.error().message.rfind(c.error, 0), 0u) << started.error().message;
  }
  // A refused start must leave no registry row behind, as senders would be led to an address where
  // nobody listens.
  EXPECT_EQ(registry_address("bob", vrelery), std::nullopt);
}

TEST_F(ListenTest, RegistersTheBoundAddressAndRemovesOnlyItsOwnRow) {
  register_agent(vrelery, "bob", "127.0.0.1:1", 1);  // an older listener's row is replaced
  start();
  ASSERT_TRUE(listening);
  EXPECT_TRUE(listening->address.starts_with("127.0.0.1:"));
  // Port 0 asks the system to choose a port. The row must hold the one that was bound, since
  // nobody can connect to port 0.
  EXPECT_NE(listening->address, "127.0.0.1:0");
  const auto row = registry_lookup("bob", vrelery);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, listening->address);
  EXPECT_EQ(row->pid, current_process_id());
  EXPECT_EQ(listening_json(*listening), "{\"id\":\"bob\",\"address\":\"" + listening->address +
                                            "\",\"pid\":" +
                                            std::to_string(current_process_id()) + "}");
  ASSERT_TRUE(stop_serving());
  stop_listening(*listening);
  EXPECT_EQ(registry_address("bob", vrelery), std::nullopt);

  // A listener whose row was taken over by a newer one leaves that row alone.
  Listening second = *start_listening(options);
  // The row now has another address and pid than `second`, as if a newer listener had registered,
  // and stopping `second` must not take it away.
  ASSERT_TRUE(registry_register("bob", "127.0.0.1:2", 2, "later", vrelery));
  stop_listening(second);
  EXPECT_EQ(registry_address("bob", vrelery), "127.0.0.1:2");
}

TEST_F(ListenTest, IPv6LoopbackIsRegisteredInBrackets) {
  ListenOptions v6;
  v6.id = "bob";
  v6.address = "[::1]:0";
  auto started = start_listening(v6);
  // Only an error that begins with "bind" is taken as a machine without IPv6 loopback; other
  // failures still fail the test.
  if (!started && started.error().message.starts_with("bind")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->address.starts_with("[::1]:")) << started->address;
  EXPECT_EQ(registry_address("bob", vrelery), started->address);
  stop_listening(*started);
}

TEST_F(ListenTest, MessagesLandInTheSpoolLikeQueuedOnes) {
  start();
  ASSERT_TRUE(send_result("bob", "alice", "line one\n\n  line three"));
  ASSERT_TRUE(send_result("bob", "", "no sender"));
  // The final line feed is dropped on the way, while the blank line and the leading spaces inside
  // the first body must survive.
  ASSERT_TRUE(send_result("bob", "carol", "\xE2\x9C\x93 done\n"));
  ASSERT_EQ(wait_for_messages(3), 3);
  EXPECT_EQ(spooled("from_id = 'alice' AND body = 'line one\n\n  line three'"), 1);
  EXPECT_EQ(spooled("from_id = '' AND body = 'no sender'"), 1);
  EXPECT_EQ(spooled("from_id = 'carol' AND body = '\xE2\x9C\x93 done'"), 1);
  EXPECT_EQ(spooled("delivered = 0 AND deferred = 0 AND ttl_seconds = 0"), 3);
  EXPECT_TRUE(fs::exists(vrelery / "bob" / ".has-messages"));
}

TEST_F(ListenTest, ConcurrentSendersAllLand) {
  start();
  constexpr int kSenders = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // The thread takes its own copy of `s`, because the loop changes the variable while the thread
    // runs.
    senders.emplace_back([s] {
      for (int m = 0; m < kEach; ++m) {
        const auto sent = send_result("bob", "s" + std::to_string(s), "m" + std::to_string(m));
        EXPECT_TRUE(sent);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_EQ(wait_for_messages(kSenders * kEach), kSenders * kEach);
  // The total alone could hide one lost message behind one stored twice: it would still be 80, but
  // the distinct pairs, such as s3:m7, would be 79.
  EXPECT_EQ(count_rows(vrelery / "bob" / "spool.db",
                       "SELECT COUNT(DISTINCT from_id || ':' || body) FROM messages"),
            kSenders * kEach);
}

TEST_F(ListenTest, MisbehavingSendersAreDroppedWithoutHoldingUpOthers) {
  ListenOptions strict;
  // The limits are small so that one byte too many is cheap to send and the timed-out connections
  // are dropped well within the 30 s that closed_by_listener allows.
  strict.max_payload = 1000;
  strict.connection_timeout = 2s;
  start(strict);

  // Sends nothing at all, so only the connection timeout can end it.
  TcpStream silent = connect();
  TcpStream half = connect();
  // Announces 50 bytes but sends 24, so the listener is left waiting for the rest of a frame that
  // already names a sender.
  ASSERT_TRUE(tcp_write_all(half, length_field(50) + "__REPLY_TO__:mallory\nhal", write_deadline()));
  TcpStream huge = connect();
  // Announces 4294967295 bytes and sends none, so the refusal has to come from the length alone.
  ASSERT_TRUE(tcp_write_all(huge, length_field(0xFFFFFFFFu), write_deadline()));
  TcpStream oversized = connect();
  // This frame is complete and one byte over the limit of 1000.
  ASSERT_TRUE(tcp_write_all(oversized, length_field(1001) + std::string(1001, 'x'), write_deadline()));
  TcpStream not_utf8 = connect();
  // The byte 0xFF cannot occur in UTF-8. The literal is split because "\xFFb" would be read as a
  // single escape, and the payload is four bytes as announced.
  ASSERT_TRUE(tcp_write_all(not_utf8, length_field(4) + "a\xFF" "b\n", write_deadline()));

  // The five bad connections are still open on this side when this message is sent, so it shows
  // that they hold up nobody else.
  ASSERT_TRUE(send_result("bob", "alice", "still gets through"));
  ASSERT_EQ(wait_for_messages(1), 1);

  for (TcpStream* bad : {&silent, &half, &huge, &oversized, &not_utf8}) {
    EXPECT_TRUE(closed_by_listener(*bad));
  }
  ASSERT_TRUE(stop_serving());
  // Counted again after the server has ended, when nothing more can be added: none of the bad
  // frames, not even the half-sent one, became a message.
  EXPECT_EQ(wait_for_messages(1), 1);
  EXPECT_EQ(spooled("from_id = 'alice' AND body = 'still gets through'"), 1);
}

// A sender name comes from the wire: one that is not a valid agent identifier (a terminal
// escape, a carriage return, a NUL, a path) is refused with a reset, and nothing is kept.
TEST_F(ListenTest, SendersThatAreNoAgentIdentifiersAreRefused) {
  // The refusals below are recognised by a reset, so the test is skipped with the given reason
  // where a reset cannot be told from an orderly close.
  if (const auto why = TestListener::resets_look_orderly()) GTEST_SKIP() << *why;
  start();
  // The name with the NUL is built with an explicit length of 4; without it the string would end
  // at "nu" and be an ordinary name.
  for (const std::string& sender : {std::string("mal\x1b[2Jlory"), std::string("a\rb"),
                                   std::string("nu\0l", 4), std::string("/../x"), std::string("..")}) {
    SCOPED_TRACE(sender);
    TcpStream stream = connect();
    const std::string payload = "__REPLY_TO__:" + sender + "\nforged\n";
    // The frame itself is correct, so the name is the one thing wrong with it. For ".." the
    // payload is 13 + 2 + 1 + 7 = 23 bytes.
    ASSERT_TRUE(tcp_write_all(stream, length_field(static_cast<std::uint32_t>(payload.size())) + payload,
                              write_deadline()));
    const auto finished = finish_delivery(stream, 20s);
    ASSERT_FALSE(finished) << "confirmed";
    // The sender has to learn that its message was not kept, so the error text is checked and not
    // just the failure.
    EXPECT_EQ(finished.error().message,
              "the receiver reset the connection: it did not keep the message");
  }
  // The body of a message without a sender may look like a sender line. It must be stored whole
  // with an empty from_id, or a body could choose whom the message seems to come from.
  ASSERT_TRUE(send_result("bob", "", "__REPLY_TO__:alice\nnot from alice"));
  ASSERT_EQ(wait_for_messages(1), 1);
  EXPECT_EQ(spooled("1"), 1);
  EXPECT_EQ(spooled("from_id = '' AND body = '__REPLY_TO__:alice\nnot from alice'"), 1);
}

TEST_F(ListenTest, StopFinishesFramesBeingReadAndGivesUpIdleConnections) {
  ListenOptions patient;
  patient.connection_timeout = 120s;  // far beyond the test's wait: only a stop ends these
  start(patient);

  TcpStream idle = connect();
  TcpStream started = connect();
  const std::string frame = *frame_message("alice", "finished after the stop");
  // The first ten bytes leave the listener with a frame begun but not complete when the stop is
  // asked for.
  ASSERT_TRUE(tcp_write_all(started, frame.substr(0, 10), write_deadline()));
  // The flag is set directly because stop_serving() would wait for the server before the rest of
  // the frame had been written.
  stopping = true;
  sleep_for(300ms);  // several of the listener's stop checks pass before the rest arrives
  ASSERT_TRUE(tcp_write_all(started, frame.substr(10), write_deadline()));
  started.close();

  // This allows 30 s while the connection timeout is 120 s, so returning in time shows that the
  // stop, and not the timeout, ended the idle connection.
  ASSERT_TRUE(stop_serving());
  EXPECT_EQ(spooled("from_id = 'alice' AND body = 'finished after the stop'"), 1);
  EXPECT_TRUE(closed_by_listener(idle));
}

TEST_F(ListenTest, CommandRefusalsExitWithTheirStatus) {
  set_env("VREL", std::nullopt);
  // Status 1 goes with a refusal to listen, 2 with a command line that cannot be used as given.
  // Where `err` is null the text on standard error is not compared.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> vrel_env;
    int status;
    const char* err;
  } cases[] = {
      {{"listen", "carol"}, std::nullopt, 1, "vrel: no perch for carol: run vrel join\n"},
      {{"listen"}, "dave", 1, "vrel: no perch for dave: run vrel join\n"},
      {{"listen"}, std::nullopt, 2, nullptr},
      {{"listen", "bob", "--address", "10.0.0.1:0"}, std::nullopt, 1,
       "vrel: 10.0.0.1:0 is not a loopback address, and direct delivery carries no "
       "authentication: give --any-address to listen on it all the same\n"},
      {{"listen", "bob", "--max-bytes", "0"}, std::nullopt, 2, nullptr},
  };
  for (const auto& c : cases) {
    // The child takes its environment from this process, so the variable is set or cleared for
    // each case before the start.
    set_env("VREL", c.vrel_env);
    auto child = Child::start({VREL_COMMAND_PATH, c.args, std::nullopt, true, true});
    ASSERT_TRUE(child);
    auto output = child->wait();
    child->release();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->exit_code, c.status) << c.args.back();
    EXPECT_EQ(output->out, "");
    if (c.err) {
      EXPECT_EQ(output->err, c.err);
    }
  }
  // No row for bob may remain, although two of the refused commands named him.
  EXPECT_EQ(registry_address("bob", vrelery), std::nullopt);
}

}  // namespace
