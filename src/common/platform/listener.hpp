// TCP server sockets: listen on an address, accept with a time limit, read an accepted stream
// with a deadline. The client side (connect, write) is socket.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/platform/socket.hpp"
#include "vrel/error.hpp"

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

// Takes one connection the system has completed, without waiting: none when none is waiting (or
// it vanished before it was taken). The stream is non-blocking and armed with
// tcp_reset_on_close.
Result<std::optional<TcpStream>> tcp_accept_pending(TcpListener& listener);

// One socket of a poll: set `ready` when it can be read without waiting (data, the peer's end,
// an error, or for a listener a connection waiting).
struct PollItem {
  std::intptr_t handle = -1;
  bool ready = false;
};

// Waits at most `timeout` until at least one item is ready; gives how many are (0: the time ran
// out). A signal that interrupts the wait ends it early with 0.
Result<std::size_t> poll_readable(std::span<PollItem> items, std::chrono::milliseconds timeout);

// Reads what has arrived without waiting: the number of bytes read, 0 when the peer has ended
// its side, none when nothing is waiting. A failed read (a reset) is the error.
Result<std::optional<std::size_t>> tcp_read_now(TcpStream& stream, std::span<char> buffer);

// How many sockets this process may hold open at once, after raising its own limit as far as the
// system allows (POSIX: the soft limit on descriptors up to the hard one).
std::size_t raise_open_socket_limit();

// Reads what has arrived into `buffer`, waiting until `deadline` for at least one byte: the
// number of bytes read, 0 when the peer has closed its end. A deadline that passes first is an
// error ("read from socket: timed out"), as is a failed read.
Result<std::size_t> tcp_read_some(TcpStream& stream, std::span<char> buffer,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace vrel
