// The receiving side of direct delivery, for tests: a TCP listener on the loopback address with
// a port chosen by the system, which accepts connections and reads what the sender wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vrel::test {

class TestListener {
 public:
  // Listens on 127.0.0.1, or on ::1 when `v6`; `backlog` is passed to listen(). is_open() tells
  // whether that worked (a machine without IPv6 cannot listen on ::1).
  explicit TestListener(bool v6 = false, int backlog = 16);
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  bool is_open() const { return handle_ != -1; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string address() const;

  // Accepts one connection and reads until the peer closes it. Nothing when no connection came
  // within 10 seconds or reading failed.
  std::optional<std::string> accept_and_read_all();

  // Accepts one connection and resets it at once. False when none came within 10 seconds.
  bool accept_and_reset();

  // Accepts one connection, waits until the sender's first bytes arrive, reads at most `count`
  // bytes and closes the connection with the rest unread (which makes the system reset it), as
  // a receiver that dies or gives up early does. False when nothing came within 10 seconds.
  bool accept_read_and_close(std::size_t count);

  // Accepts one connection and holds it open without ever reading, as a receiver that hangs
  // does, until reset_held() or the end of the listener. False when none came within 10 seconds.
  bool accept_and_hold();

  // Resets the connection held by accept_and_hold (a sender blocked on it then fails).
  void reset_held();

  // Stops listening; connections to the port are refused from now on.
  void close();

  // Why a sender cannot tell a reset connection from an orderly close here, or nothing when it
  // can. Wine reports a peer's reset to recv() as an orderly end of stream.
  static std::optional<std::string> resets_look_orderly();

 private:
  std::intptr_t handle_ = -1;
  std::intptr_t held_ = -1;
  std::uint16_t port_ = 0;
  bool v6_ = false;
  bool started_ = false;  // Windows: WSAStartup succeeded and needs its WSACleanup
};

}  // namespace vrel::test
