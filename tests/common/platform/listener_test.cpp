// The server side of TCP: listening, the bound address, accepting and reading with deadlines.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/platform/listener.hpp"
#include "common/platform/socket.hpp"
#include "common/protocol/protocol.hpp"

namespace vrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TcpListen, AcceptsAndReadsOnIPv4AndIPv6Loopback) {
  for (const char* address : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    const auto wanted = parse_socket_address(address);
    ASSERT_TRUE(wanted);
    auto listener = tcp_listen(*wanted);
    if (!listener && wanted->is_v6) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message;
    ASSERT_TRUE(listener) << listener.error().message;
    const auto bound = listener_address(*listener);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->is_v6, wanted->is_v6);
    EXPECT_NE(bound->port, 0);
    const std::string text = format_socket_address(*bound);
    EXPECT_EQ(text, std::string(wanted->is_v6 ? "[::1]:" : "127.0.0.1:") +
                        std::to_string(bound->port));

    auto client = tcp_connect(*bound, 2000ms);
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(tcp_write_all(*client, "ping", std::chrono::steady_clock::now() + 2000ms));
    auto accepted = tcp_accept(*listener, 10000ms);
    ASSERT_TRUE(accepted && *accepted);
    TcpStream& server = **accepted;

    std::string received;
    char buffer[16];
    while (received.size() < 4) {
      auto got = tcp_read_some(server, buffer, Clock::now() + 10s);
      ASSERT_TRUE(got && *got > 0);
      received.append(buffer, *got);
    }
    EXPECT_EQ(received, "ping");
    client->close();
    auto end = tcp_read_some(server, buffer, Clock::now() + 10s);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);  // the peer closed its end
  }
}

TEST(TcpListen, WaitsEndWithoutAConnectionOrBytes) {
  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  auto listener = tcp_listen(loopback);
  ASSERT_TRUE(listener);
  auto none = tcp_accept(*listener, 50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto client = tcp_connect(*listener_address(*listener), 2000ms);
  ASSERT_TRUE(client);
  auto accepted = tcp_accept(*listener, 10000ms);
  ASSERT_TRUE(accepted && *accepted);
  char buffer[4];
  auto silent = tcp_read_some(**accepted, buffer, Clock::now() + 50ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "read from socket: timed out");
}

TEST(TcpListen, PortInUseIsAnError) {
  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  auto first = tcp_listen(loopback);
  ASSERT_TRUE(first);
  auto second = tcp_listen(*listener_address(*first));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message.rfind("bind: ", 0), 0u) << second.error().message;
}

}  // namespace
}  // namespace vrel
