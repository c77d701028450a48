// TCP client sockets: connect with a time limit, write everything before a deadline, end the
// sending direction and wait a bounded time for the peer's close, close.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "vrel/error.hpp"

namespace vrel {

// A socket address in portable form; the platform file turns it into its own structure.
struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes, network order
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;         // IPv6 only
};

// A connected TCP stream; closes its socket when destroyed. Move-only.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const { return handle_ != -1; }
  std::intptr_t handle() const { return handle_; }
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// Opens a TCP connection within `timeout`; refused, unreachable or timed out is an error.
Result<TcpStream> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

// Writes all bytes before `deadline`: continues after a short write, retries an interrupted one;
// a write that accepts nothing is an error, and so is a peer that has not taken every byte when
// the deadline passes (the caller then closes the stream; part of the bytes may have been
// sent). Never raises SIGPIPE.
Status tcp_write_all(TcpStream& stream, std::string_view bytes,
                     std::chrono::steady_clock::time_point deadline);

// How the peer ended a connection whose sending side we closed.
enum class PeerClose {
  Orderly,   // it closed normally, after reading everything we sent
  Reset,     // it reset the connection: it closed or died without reading everything
  TimedOut,  // it did neither within the time limit
};

// Ends our sending direction (the peer reads end of input), then waits up to `timeout` for the
// peer to close its side. Bytes the peer sends meanwhile are read and dropped.
PeerClose tcp_finish(TcpStream& stream, std::chrono::milliseconds timeout);

// Closes the stream so that the peer sees an orderly end (FIN): the confirmation a sender waits
// for. Undoes tcp_reset_on_close.
void tcp_close_orderly(TcpStream& stream);

// Closes the stream with a reset (RST): the peer learns that what it sent was not taken.
void tcp_close_reset(TcpStream& stream);

// From now on, any close of the stream that is not tcp_close_orderly resets the connection: also
// the close the system does when this process dies. A receiver arms it at once, so that only a
// message it has kept is ever confirmed.
void tcp_reset_on_close(TcpStream& stream);

// The two ends of a connected stream.
Result<SocketAddress> local_address(const TcpStream& stream);
Result<SocketAddress> peer_address(const TcpStream& stream);

}  // namespace vrel
