// TCP server sockets: listen on an address, accept with a time limit, read an accepted stream
// with a deadline. The client side (connect, write) is socket.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "common/base/error.hpp"
#include "common/platform/socket.hpp"

namespace vrel {

// A listening TCP socket; closes it when destroyed. The socket handle is owned the same way as
// a connected stream's.
struct TcpListener {
  TcpStream socket;
};

// Binds the address (port 0: the system picks a free one) and listens. The socket is not
// inherited by child processes; an IPv6 listener takes IPv6 connections only.
Result<TcpListener> tcp_listen(const SocketAddress& address);

// The address the listener is bound to, with the port the system chose.
Result<SocketAddress> listener_address(const TcpListener& listener);

// Waits at most `timeout` for a connection: the accepted stream, no value when none came in
// time, or the error of a failed wait or accept. A connection the peer reset before it was
// accepted gives no value.
Result<std::optional<TcpStream>> tcp_accept(TcpListener& listener,
                                            std::chrono::milliseconds timeout);

// Reads what has arrived into `buffer`, waiting until `deadline` for at least one byte: the
// number of bytes read, 0 when the peer has closed its end. A deadline that passes first is an
// error ("read from socket: timed out"), as is a failed read.
Result<std::size_t> tcp_read_some(TcpStream& stream, std::span<char> buffer,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace vrel
