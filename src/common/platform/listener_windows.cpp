#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "common/platform/listener.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/socket_address_native.hpp"

namespace vrel {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is readable (or, listening, has a connection): 1 when it is, 0 when the
// time ran out, SOCKET_ERROR with the Winsock error pending. A deadline already passed still
// looks once.
int wait_readable(SOCKET s, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::max(std::chrono::microseconds(0),
                               std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()));
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit{};
    limit.tv_sec = static_cast<long>(left.count() / 1000000);
    limit.tv_usec = static_cast<long>(left.count() % 1000000);
    const int ready = select(0, &readable, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    return ready;
  }
}

}  // namespace

Result<TcpListener> tcp_listen(const SocketAddress& address) {
  if (const int code = native::start_winsock(); code != 0) {
    return std::unexpected(os_error("start Winsock", code));
  }
  sockaddr_storage storage;
  const int length = native::to_sockaddr(address, storage);
  // Not inheritable: a child process must not keep the port open.
  const SOCKET s = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(os_error("listen", WSAGetLastError()));
  TcpListener listener{TcpStream(static_cast<std::intptr_t>(s))};
  // No other socket may take the same port while we hold it.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (address.is_v6) {
    DWORD v6_only = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
               sizeof v6_only);
  }
  // Non-blocking, so that an accept after a connection vanished cannot block.
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    return std::unexpected(os_error("listen", WSAGetLastError()));
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&storage), length) == SOCKET_ERROR) {
    return std::unexpected(os_error("bind", WSAGetLastError()));
  }
  if (listen(s, SOMAXCONN) == SOCKET_ERROR) {
    return std::unexpected(os_error("listen", WSAGetLastError()));
  }
  return listener;
}

Result<SocketAddress> listener_address(const TcpListener& listener) {
  sockaddr_storage storage{};
  int length = static_cast<int>(sizeof storage);
  const auto s = static_cast<SOCKET>(listener.socket.handle());
  if (getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) == SOCKET_ERROR) {
    return std::unexpected(os_error("read the listening address", WSAGetLastError()));
  }
  return native::from_sockaddr(storage);
}

namespace {

// Takes one waiting connection: none when none is waiting (or it vanished before it was taken).
// The stream is not inherited by children, and non-blocking or not as asked (it takes the
// listener's mode otherwise).
Result<std::optional<TcpStream>> accept_one(SOCKET s, bool non_blocking) {
  const SOCKET accepted = accept(s, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    // Gone before it was taken: nothing to serve.
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAEINTR) {
      return std::optional<TcpStream>();
    }
    return std::unexpected(os_error("accept", code));
  }
  TcpStream stream(static_cast<std::intptr_t>(accepted));
  SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  u_long mode = non_blocking ? 1 : 0;
  if (ioctlsocket(accepted, FIONBIO, &mode) != 0) {
    return std::unexpected(os_error("accept", WSAGetLastError()));
  }
  return std::optional<TcpStream>(std::move(stream));
}

}  // namespace

Result<std::optional<TcpStream>> tcp_accept(TcpListener& listener,
                                            std::chrono::milliseconds timeout) {
  const auto s = static_cast<SOCKET>(listener.socket.handle());
  const int ready = wait_readable(s, Clock::now() + timeout);
  if (ready == SOCKET_ERROR) return std::unexpected(os_error("accept", WSAGetLastError()));
  if (ready == 0) return std::optional<TcpStream>();
  return accept_one(s, false);  // reads wait in select() instead
}

Result<std::optional<TcpStream>> tcp_accept_pending(TcpListener& listener) {
  // A poll loop reads only what has arrived.
  auto accepted = accept_one(static_cast<SOCKET>(listener.socket.handle()), true);
  if (accepted && *accepted) tcp_reset_on_close(**accepted);
  return accepted;
}

Result<std::size_t> poll_readable(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  // WSAPoll has no limit on the number of sockets (select's FD_SETSIZE is 64).
  std::vector<WSAPOLLFD> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(items[i].handle);
    fds[i].events = POLLRDNORM;
  }
  const INT wait_ms = static_cast<INT>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(wait_ms));
    return std::size_t{0};
  }
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait_ms);
  if (ready == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    if (code == WSAEINTR) return std::size_t{0};
    return std::unexpected(os_error("wait for sockets", code));
  }
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = fds[i].revents != 0;
  return static_cast<std::size_t>(ready);
}

Result<std::optional<std::size_t>> tcp_read_now(TcpStream& stream, std::span<char> buffer) {
  if (!stream.is_open()) return make_error("read from socket: not connected");
  const auto s = static_cast<SOCKET>(stream.handle());
  const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int got = recv(s, buffer.data(), chunk, 0);
    if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(os_error("read from socket", code));
  }
}

// Windows has no per-process limit on sockets comparable to POSIX descriptors; the listener's
// own bound applies.
std::size_t raise_open_socket_limit() { return 1u << 16; }

Result<std::size_t> tcp_read_some(TcpStream& stream, std::span<char> buffer,
                                  std::chrono::steady_clock::time_point deadline) {
  if (!stream.is_open()) return make_error("read from socket: not connected");
  const auto s = static_cast<SOCKET>(stream.handle());
  const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int ready = wait_readable(s, deadline);
    if (ready == SOCKET_ERROR) return std::unexpected(os_error("read from socket", WSAGetLastError()));
    if (ready == 0) return make_error("read from socket: timed out");
    const int got = recv(s, buffer.data(), chunk, 0);
    if (got == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR || code == WSAEWOULDBLOCK) continue;
      return std::unexpected(os_error("read from socket", code));
    }
    return static_cast<std::size_t>(got);
  }
}

}  // namespace vrel
