// Direct delivery against a real TCP listener on the loopback address, and address parsing.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/listener.hpp"
#include "common/platform/socket.hpp"
#include "common/protocol/protocol.hpp"
#include "support/test_listener.hpp"

namespace vrel {
namespace {

using namespace std::chrono_literals;
using test::TestListener;

// A deadline no test write comes near.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 10s; }

std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

TcpStream connect_to(const std::string& address) {
  const auto parsed = parse_socket_address(address);
  EXPECT_TRUE(parsed) << address;
  if (!parsed) return TcpStream();
  auto stream = tcp_connect(*parsed, 2000ms);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
  return stream ? std::move(*stream) : TcpStream();
}

// Sends one message the way the send operation does and gives what the receiver read.
std::optional<std::string> deliver(TestListener& listener, std::string_view sender,
                                   std::string_view body) {
  {
    TcpStream stream = connect_to(listener.address());
    const Status written = write_message(stream, sender, body);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
  }  // closing the stream ends the receiver's read
  return listener.accept_and_read_all();
}

TEST(DirectDelivery, ReceiverReadsExactlyTheFrame) {
  struct Case {
    std::string sender;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // 13 + 5 + 1 + 2 + 1 = 22 bytes of payload
      {"alice", "hi", bytes({0, 0, 0, 0x16}) + "__REPLY_TO__:alice\nhi\n"},
      // no sender: the body and a line feed
      {"", "hi", bytes({0, 0, 0, 3}) + "hi\n"},
      // line feeds inside the body pass unchanged; only the first ends the sender
      {"bob", "one\ntwo\n\nfour", bytes({0, 0, 0, 0x1F}) + "__REPLY_TO__:bob\none\ntwo\n\nfour\n"},
      // the length counts bytes, not characters ("é" is two bytes)
      {"", "h\xC3\xA9llo", bytes({0, 0, 0, 7}) + "h\xC3\xA9llo\n"},
  };
  for (const auto& c : cases) {
    TestListener listener;
    ASSERT_TRUE(listener.is_open());
    EXPECT_EQ(deliver(listener, c.sender, c.body), c.expected) << "sender '" << c.sender << "'";
    EXPECT_EQ(frame_message(c.sender, c.body), c.expected);
  }
}

TEST(DirectDelivery, LargeFrameArrivesWhole) {
  // Every byte of the length field is non-zero, and the frame is far larger than the socket
  // buffers, so the sender must keep writing while the receiver drains.
  const std::size_t payload_size = 0x0031A2B3;
  const std::string body(payload_size - 1, 'x');
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  std::optional<std::string> received;
  std::thread receiver([&] { received = listener.accept_and_read_all(); });
  {
    TcpStream stream = connect_to(listener.address());
    const Status written = write_message(stream, "", body);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
  }
  receiver.join();
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 4 + payload_size);
  EXPECT_EQ(received->substr(0, 4), bytes({0x00, 0x31, 0xA2, 0xB3}));
  EXPECT_EQ(received->substr(4), body + "\n");
}

TEST(DirectDelivery, IPv6AddressConnectsOverIPv6) {
  TestListener listener(/*v6=*/true);
  if (!listener.is_open()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(deliver(listener, "", "hi"), bytes({0, 0, 0, 3}) + "hi\n");
}

TEST(TcpStreamOwner, MoveTransfersTheSocketAndDestructionClosesIt) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  std::optional<TcpStream> target;
  {
    TcpStream first = connect_to(listener.address());
    ASSERT_TRUE(first.is_open());
    TcpStream second(std::move(first));
    EXPECT_FALSE(first.is_open());
    EXPECT_FALSE(tcp_write_all(first, "lost", soon()));
    ASSERT_TRUE(tcp_write_all(second, "ab", soon()));
    target.emplace();
    *target = std::move(second);
    EXPECT_FALSE(second.is_open());
    ASSERT_TRUE(tcp_write_all(*target, "cd", soon()));
  }
  // The receiver sees end of input only once the last owner is gone.
  target.reset();
  EXPECT_EQ(listener.accept_and_read_all(), "abcd");
}

TEST(TcpConnect, FailsWhenNothingListens) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  const auto closed = parse_socket_address(listener.address());
  listener.close();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(tcp_connect(*closed, 2000ms));

  // Port 0 can never be connected to; the error names the address.
  const auto port_zero = tcp_connect(*parse_socket_address("127.0.0.1:0"), 2000ms);
  ASSERT_FALSE(port_zero);
  EXPECT_NE(port_zero.error().message.find("127.0.0.1:0"), std::string::npos)
      << port_zero.error().message;
}

TEST(TcpConnect, GivesUpWhenTheHandshakeNeverCompletes) {
  // A listener that never accepts and has a full queue drops further handshakes, so connects
  // to it hang until the time limit ends them. The test only needs one to fail, not how fast.
  TestListener listener(/*v6=*/false, /*backlog=*/0);
  ASSERT_TRUE(listener.is_open());
  const auto address = parse_socket_address(listener.address());
  ASSERT_TRUE(address);
  std::vector<TcpStream> held;
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) {
    auto stream = tcp_connect(*address, 200ms);
    if (stream) held.push_back(std::move(*stream));
    else failed = true;
  }
  EXPECT_TRUE(failed);
}

TEST(TcpWrite, PeerThatResetReportsAnErrorWithoutKillingUs) {
  // On POSIX a write to a reset connection raises SIGPIPE unless suppressed; surviving this
  // test is half of what it checks.
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  TcpStream stream = connect_to(listener.address());
  ASSERT_TRUE(listener.accept_and_reset());
  const std::string chunk(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) failed = !tcp_write_all(stream, chunk, soon());
  EXPECT_TRUE(failed);
  // The first failure reports the reset; writes after it meet a broken pipe.
  EXPECT_FALSE(tcp_write_all(stream, chunk, soon()));
}

TEST(TcpWrite, WaitsForBufferSpaceUntilAReadingReceiverHasEveryByte) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  TcpStream stream = connect_to(listener.address());
  auto receiving = std::async(std::launch::async, [&] { return listener.accept_and_read_all(); });
  std::string bytes(16u << 20, 'x');  // far more than the socket buffers hold
  bytes.back() = 'y';
  EXPECT_TRUE(tcp_write_all(stream, bytes, std::chrono::steady_clock::now() + 30s));
  stream.close();
  ASSERT_EQ(receiving.wait_for(30s), std::future_status::ready);
  const auto received = receiving.get();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), bytes.size());
  EXPECT_TRUE(*received == bytes);
}

TEST(TcpWrite, ReceiverThatNeverReadsFailsTheWriteAtItsDeadline) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  TcpStream stream = connect_to(listener.address());
  ASSERT_TRUE(listener.accept_and_hold());
  const std::string chunk(64u << 20, 'x');  // far more than the socket buffers hold
  auto writing = std::async(std::launch::async, [&] {
    return tcp_write_all(stream, chunk, std::chrono::steady_clock::now() + 300ms);
  });
  if (writing.wait_for(30s) != std::future_status::ready) {
    listener.reset_held();  // unblocks the write, so the test ends
    writing.wait();
    FAIL() << "the write outlived its deadline";
  }
  EXPECT_FALSE(writing.get());
}

TEST(ProbeAddress, AnswersWhetherTheAddressAcceptsConnections) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  const std::string address = listener.address();
  EXPECT_TRUE(probe_address(address, 200ms));
  // A host name is not an address, even for a port that listens: it is never looked up.
  EXPECT_FALSE(probe_address("localhost:" + std::to_string(listener.port()), 200ms));
  EXPECT_FALSE(probe_address("garbage", 200ms));
  EXPECT_FALSE(probe_address("", 200ms));
  listener.close();
  EXPECT_FALSE(probe_address(address, 200ms));
}

TEST(FrameMessage, LengthFieldIsBigEndian) {
  const std::string body(0x01020304 - 1, 'b');
  const auto frame = frame_message("", body);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 4), bytes({1, 2, 3, 4}));
  EXPECT_EQ(frame->size(), 4 + 0x01020304u);
}

struct ParseCase {
  const char* text;
  bool is_v6;
  std::vector<unsigned> ip;  // 4 or 16 bytes
  unsigned port;
  unsigned scope = 0;
};

std::vector<unsigned> v6(std::initializer_list<unsigned> groups) {
  std::vector<unsigned> out;
  for (unsigned g : groups) {
    out.push_back(g >> 8);
    out.push_back(g & 0xFF);
  }
  return out;
}

TEST(ParseSocketAddress, AcceptsIPv4AndBracketedIPv6) {
  const std::vector<ParseCase> cases = {
      {"127.0.0.1:4000", false, {127, 0, 0, 1}, 4000},
      {"0.0.0.0:0", false, {0, 0, 0, 0}, 0},
      {"255.255.255.255:65535", false, {255, 255, 255, 255}, 65535},
      {"10.20.30.40:0080", false, {10, 20, 30, 40}, 80},  // leading zeros in the port are fine
      {"[::1]:8080", true, v6({0, 0, 0, 0, 0, 0, 0, 1}), 8080},
      {"[::]:1", true, v6({0, 0, 0, 0, 0, 0, 0, 0}), 1},
      {"[1:2:3:4:5:6:7:8]:9", true, v6({1, 2, 3, 4, 5, 6, 7, 8}), 9},
      {"[2001:DB8::ff00:42:8329]:443", true, v6({0x2001, 0xdb8, 0, 0, 0, 0xff00, 0x42, 0x8329}),
       443},
      {"[0001:00a::0:00FF]:1", true, v6({1, 0xa, 0, 0, 0, 0, 0, 0xff}), 1},
      {"[1::]:5", true, v6({1, 0, 0, 0, 0, 0, 0, 0}), 5},
      {"[1:2:3:4:5:6:7::]:5", true, v6({1, 2, 3, 4, 5, 6, 7, 0}), 5},
      {"[::2:3:4:5:6:7:8]:5", true, v6({0, 2, 3, 4, 5, 6, 7, 8}), 5},
      {"[::ffff:192.0.2.128]:5", true, v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280}), 5},
      {"[64:ff9b::1.2.3.4]:5", true, v6({0x64, 0xff9b, 0, 0, 0, 0, 0x0102, 0x0304}), 5},
      {"[::1.2.3.4]:5", true, v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), 5},
      {"[1:2:3:4:5:6:1.2.3.4]:5", true, v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304}), 5},
      {"[fe80::1%3]:80", true, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 3},
      {"[fe80::1%4294967295]:80", true, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_socket_address(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->is_v6, c.is_v6);
    std::vector<unsigned> ip(parsed->ip.begin(), parsed->ip.begin() + (c.is_v6 ? 16 : 4));
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->scope_id, c.scope);
  }
}

TEST(ParseSocketAddress, RefusesEverythingElse) {
  const char* const cases[] = {
      // host names, never resolved
      "", "localhost:4000", "example.com:80", "host:1",
      // missing or malformed port
      "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:99999999999999999999",
      "127.0.0.1:-1", "127.0.0.1:+80", "1.2.3.4:0x50", "127.0.0.1:80:80",
      // bad IPv4
      "256.0.0.1:80", "1.2.3:80", "1.2.3.4.5:80", "1..2.3:80", "01.2.3.4:80", "1.2.3.00:80",
      "1.2.3.0004:80", "-1.2.3.4:80", "1.2.3.4.:80",
      // white space anywhere
      " 127.0.0.1:80", "127.0.0.1:80 ", "127.0.0.1 :80", "127.0.0.1:8 0", "[::1 ]:80",
      // IPv6 without brackets, or with a missing or bad port
      "::1:80", "::1", "[::1]", "[::1]:", "[::1]80", "[::1]:65536", "[::1:80",
      // bad IPv6
      "[]:80", "[:]:80", "[:::]:80", "[1:2:3:4:5:6:7:8:9]:1", "[1:2:3:4:5:6:7]:1",
      "[1::2::3]:1", "[1:2:3:4:5:6:7:8::]:1", "[::1:2:3:4:5:6:7:8]:1", "[12345::]:1",
      "[:1::]:1", "[1:::2]:1", "[g::1]:1", "[1.2.3.4]:80",
      // bad embedded IPv4
      "[::ffff:1.2.3]:1", "[::ffff:01.2.3.4]:1", "[::ffff:256.2.3.4]:1",
      "[1:2:3:4:5:6:7:1.2.3.4]:1", "[::1.2.3.4:5]:1",
      // dotted IPv4 anywhere but the last 32 bits, as inet_pton refuses it
      "[1:2:3:45:17.0.0.186::]:9", "[1.2.3.4::]:1", "[::1.2.3.4::]:1", "[1.2.3.4::5]:1",
      "[::ffff:1.2.3.4.5]:1", "[::1.2.3.4%1:2]:1",
      // "::" standing for no group at all, or a colon left hanging
      "[1:2:3:4:5:6:7::8]:1", "[1::2:]:1", "[::1:]:1", "[1:2:3:4:5:6:7:8:]:1",
      // bad scope
      "[::1%]:80", "[::1%eth0]:80", "[::1%4294967296]:80", "[::1]%3:80", "127.0.0.1%3:80",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_socket_address(text)) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace vrel

namespace vrel {
namespace {

using namespace std::chrono_literals;

TEST(FormatSocketAddress, WritesTheShortestFormThatParsesBack) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1:43211", "127.0.0.1:43211"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:43211", "[::1]:43211"},
      {"[0:0:0:0:0:0:0:1]:5", "[::1]:5"},
      {"[::]:0", "[::]:0"},
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // the first of two equal runs
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},              // the longer run
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},         // one zero group stays
      {"[1:2:3:4:5:6:7::]:9", "[1:2:3:4:5:6:7:0]:9"},
      {"[0abc::00ff]:2", "[abc::ff]:2"},
      {"[::ffff:192.0.2.128]:5", "[::ffff:192.0.2.128]:5"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto parsed = parse_socket_address(c.in);
    ASSERT_TRUE(parsed);
    const std::string text = format_socket_address(*parsed);
    EXPECT_EQ(text, c.out);
    const auto again = parse_socket_address(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ip, parsed->ip);
    EXPECT_EQ(again->port, parsed->port);
    EXPECT_EQ(again->scope_id, parsed->scope_id);
  }
}

TEST(IsLoopback, OnlyTheLoopbackNetworks) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:0", true},       {"127.255.3.4:1", true},     {"[::1]:0", true},
      {"[::ffff:127.0.0.1]:0", true}, {"0.0.0.0:0", false},     {"10.0.0.1:0", false},
      {"128.0.0.1:0", false},      {"[::]:0", false},           {"[::2]:0", false},
      {"[1::1]:0", false},         {"[::ffff:10.0.0.1]:0", false}, {"[::127.0.0.1]:0", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.address);
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(is_loopback(*parsed), c.loopback) << c.address;
  }
}

TEST(FormatMessage, OnlyABodyThatLooksLikeAReplyLineGetsAnEmptyOne) {
  EXPECT_EQ(format_message("", "hi"), "hi\n");
  EXPECT_EQ(format_message("", "__REPLY_TO__:bob\nx"), "__REPLY_TO__:\n__REPLY_TO__:bob\nx\n");
  EXPECT_EQ(frame_message("", "__REPLY_TO__:bob")->substr(0, 4), std::string("\0\0\0\x1f", 4));
}

TEST(ParseMessage, SplitsSenderAndBodyAndDropsTheOneFinalLineFeed) {
  const struct {
    std::string payload;
    const char* sender;
    const char* body;
  } cases[] = {
      {format_message("alice", "hello"), "alice", "hello"},
      {format_message("alice", "line one\nline two\n"), "alice", "line one\nline two\n"},
      {format_message("", "no sender"), "", "no sender"},
      {format_message("", "__REPLY_TO__ is only a header at the start"), "",
       "__REPLY_TO__ is only a header at the start"},
      // A body without a sender that looks like a reply line is not taken for one.
      {format_message("", "__REPLY_TO__:bob\nrest"), "", "__REPLY_TO__:bob\nrest"},
      {format_message("", "__REPLY_TO__:"), "", "__REPLY_TO__:"},
      {"__REPLY_TO__:\nempty sender header\n", "", "empty sender header"},
      {"__REPLY_TO__:bob", "bob", ""},  // no line feed: the sender is all there is
      {"no final line feed", "", "no final line feed"},
      {"", "", ""},
      {"\n", "", ""},
      {"x\n\n", "", "x\n"},
      {format_message("gr\xC3\xBC\xC3\x9F", "\xE2\x9C\x93"), "gr\xC3\xBC\xC3\x9F", "\xE2\x9C\x93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto message = parse_message(c.payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->sender, c.sender);
    EXPECT_EQ(message->body, c.body);
  }
  for (const char* invalid : {"\xFF\n", "__REPLY_TO__:\xC3\nbody\n", "body \xED\xA0\x80\n"}) {
    EXPECT_FALSE(parse_message(invalid)) << invalid;
  }
}

// Both ends of one loopback connection.
struct Connection {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

Connection open_connection() {
  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  Connection c;
  auto listener = tcp_listen(loopback);
  EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
  if (!listener) return c;
  c.listener = std::move(*listener);
  const auto bound = listener_address(c.listener);
  EXPECT_TRUE(bound);
  if (!bound) return c;
  auto client = tcp_connect(*bound, 2000ms);
  EXPECT_TRUE(client);
  if (client) c.client = std::move(*client);
  auto accepted = tcp_accept(c.listener, 10000ms);
  EXPECT_TRUE(accepted && *accepted);
  if (accepted && *accepted) c.server = std::move(**accepted);
  return c;
}

std::string big_endian(std::uint32_t length) {
  return bytes({static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
}

TEST(ReadMessage, TakesOneWholeFrameAndRefusesEverythingElse) {
  const std::string multi_line = "__REPLY_TO__:alice\nline one\n\nline three\n";
  const struct {
    const char* name;
    std::string wire;
    bool close_after;        // the sender closes its end after writing
    const char* sender;      // nullptr: refused
    const char* body;
    const char* error_part;  // a part of the refusal's message
  } cases[] = {
      {"whole frame", *frame_message("alice", "hi"), false, "alice", "hi", nullptr},
      {"multi-line", big_endian(static_cast<std::uint32_t>(multi_line.size())) + multi_line, true,
       "alice", "line one\n\nline three", nullptr},
      {"empty sender", *frame_message("", "hi"), true, "", "hi", nullptr},
      {"bytes after the frame are not read", *frame_message("a", "b") + "trailing", false, "a",
       "b", nullptr},
      {"at the limit", big_endian(100) + std::string(99, 'x') + "\n", true, "",
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       nullptr},
      {"above the limit", big_endian(101) + std::string(101, 'x'), true, nullptr, nullptr, "limit"},
      {"4 GiB announced", big_endian(0xFFFFFFFFu), false, nullptr, nullptr, "limit"},
      {"closed in the length", bytes({0, 0}), true, nullptr, nullptr, "before the frame"},
      {"closed in the payload", big_endian(10) + "abc", true, nullptr, nullptr, "before the frame"},
      {"half a frame, then silence", big_endian(10) + "abc", false, nullptr, nullptr, "timed out"},
      {"silence", "", false, nullptr, nullptr, "timed out"},
      {"not UTF-8", big_endian(3) + "\xC3\x28\n", true, nullptr, nullptr, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection = open_connection();
    ASSERT_TRUE(connection.server.is_open());
    if (!c.wire.empty()) {
      ASSERT_TRUE(tcp_write_all(connection.client, c.wire, soon()));
    }
    if (c.close_after) connection.client.close();
    // A refusal that depends on the size must come at once, not at the deadline: the deadline
    // is long, and the sender of "4 GiB announced" never closes.
    const bool waits_for_deadline = std::string(c.error_part ? c.error_part : "") == "timed out";
    const auto deadline = std::chrono::steady_clock::now() + (waits_for_deadline ? 300ms : 60s);
    const auto message = read_message(connection.server, 100, deadline, {});
    if (c.sender) {
      ASSERT_TRUE(message) << message.error().message;
      EXPECT_EQ(message->sender, c.sender);
      EXPECT_EQ(message->body, c.body);
    } else {
      ASSERT_FALSE(message);
      EXPECT_NE(message.error().message.find(c.error_part), std::string::npos)
          << message.error().message;
    }
  }
}

TEST(ReadMessage, IdleConnectionIsGivenUpWhenAskedButAStartedFrameIsFinished) {
  Connection idle = open_connection();
  ASSERT_TRUE(idle.server.is_open());
  const auto far = std::chrono::steady_clock::now() + 60s;
  const auto given_up = read_message(idle.server, 100, far, [] { return true; });
  ASSERT_FALSE(given_up);

  Connection started = open_connection();
  ASSERT_TRUE(started.server.is_open());
  const std::string frame = *frame_message("alice", "finished");
  ASSERT_TRUE(tcp_write_all(started.client, frame.substr(0, 6), soon()));
  std::thread rest([&] {
    std::this_thread::sleep_for(300ms);  // the reader must wait past several idle checks
    (void)tcp_write_all(started.client, frame.substr(6), soon());
  });
  const auto message = read_message(started.server, 100, far, [] { return true; });
  rest.join();
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(message->body, "finished");
}

}  // namespace
}  // namespace vrel
