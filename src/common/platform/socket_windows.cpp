#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "common/platform/socket.hpp"
#include "common/platform/socket_address_native.hpp"
#include "common/platform/os_error.hpp"

namespace vrel {

namespace native {

// Winsock must be started once per process before the first socket call. The library never
// calls WSACleanup: sockets may be used until the process ends.
int start_winsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

}  // namespace native

namespace {

using Clock = std::chrono::steady_clock;

std::string address_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.is_v6 ? AF_INET6 : AF_INET, address.ip.data(), host, sizeof host);
  std::string text = address.is_v6 ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(address.port);
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// Waits until a connect in progress ends or the deadline passes. Gives 0 on success, otherwise
// the Winsock error of the failure (WSAETIMEDOUT when the deadline passed). select() is used
// rather than WSAPoll because older WSAPoll versions never report a refused connect.
int wait_for_connect(SOCKET s, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WSAETIMEDOUT;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{};
    limit.tv_sec = static_cast<long>(left.count() / 1000000);
    limit.tv_usec = static_cast<long>(left.count() % 1000000);
    const int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      return code;
    }
    if (ready == 0) return WSAETIMEDOUT;
    int error = 0;
    int length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
        SOCKET_ERROR) {
      return WSAGetLastError();
    }
    if (error == 0 && FD_ISSET(s, &failed)) error = WSAECONNREFUSED;
    return error;
  }
}

// Waits until the socket can be written (`write`) or read, or has an error to report; false when
// the deadline passed first.
bool wait_until(SOCKET s, bool write, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    fd_set ready_set;
    fd_set failed;
    FD_ZERO(&ready_set);
    FD_ZERO(&failed);
    FD_SET(s, &ready_set);
    FD_SET(s, &failed);
    timeval limit{};
    limit.tv_sec = static_cast<long>(left.count() / 1000000);
    limit.tv_usec = static_cast<long>(left.count() % 1000000);
    const int ready = write ? select(0, nullptr, &ready_set, &failed, &limit)
                            : select(0, &ready_set, nullptr, &failed, &limit);
    if (ready == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    // A failed select is left for the next call on the socket to report.
    return ready != 0;
  }
}

}  // namespace

void TcpStream::close() {
  if (handle_ == -1) return;
  closesocket(static_cast<SOCKET>(std::exchange(handle_, -1)));
}

Result<TcpStream> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const std::string where = address_text(address);
  const auto deadline = Clock::now() + timeout;
  if (const int code = native::start_winsock(); code != 0) {
    return std::unexpected(os_error("start Winsock", code));
  }

  sockaddr_storage storage{};
  const auto storage_length = static_cast<int>(native::to_sockaddr(address, storage));

  // Not inheritable: a child process (git) must not keep the connection open.
  const SOCKET s = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(os_error("connect", WSAGetLastError(), where));
  TcpStream stream(static_cast<std::intptr_t>(s));
  if (!set_blocking(s, false)) return std::unexpected(os_error("connect", WSAGetLastError(), where));

  int error = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(&storage), storage_length) == SOCKET_ERROR) {
    error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) error = wait_for_connect(s, deadline);
  }
  if (error != 0) return std::unexpected(os_error("connect", error, where));

  // Writes block until the system has taken every byte.
  if (!set_blocking(s, true)) return std::unexpected(os_error("connect", WSAGetLastError(), where));
  return stream;
}

Status tcp_write_all(TcpStream& stream, std::string_view bytes, Clock::time_point deadline) {
  if (!stream.is_open()) return make_error("write to socket: not connected");
  const auto s = static_cast<SOCKET>(stream.handle());
  // Non-blocking while writing, so that no single send outlasts the deadline; select waits for
  // buffer space instead.
  if (!set_blocking(s, false)) return std::unexpected(os_error("write to socket", WSAGetLastError()));
  while (!bytes.empty()) {
    if (!wait_until(s, /*write=*/true, deadline)) {
      return make_error("write to socket: the receiver did not take the bytes in time");
    }
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int written = send(s, bytes.data(), chunk, 0);
    if (written == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR || code == WSAEWOULDBLOCK) continue;
      return std::unexpected(os_error("write to socket", code));
    }
    if (written == 0) return make_error("write to socket: no bytes accepted");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (!set_blocking(s, true)) return std::unexpected(os_error("write to socket", WSAGetLastError()));
  return {};
}

PeerClose tcp_finish(TcpStream& stream, std::chrono::milliseconds timeout) {
  if (!stream.is_open()) return PeerClose::Reset;
  const auto s = static_cast<SOCKET>(stream.handle());
  const auto deadline = Clock::now() + timeout;
  // Fails when the peer has already reset the connection.
  if (shutdown(s, SD_SEND) == SOCKET_ERROR) return PeerClose::Reset;
  char buffer[4096];
  for (;;) {
    if (!wait_until(s, /*write=*/false, deadline)) return PeerClose::TimedOut;
    const int got = recv(s, buffer, static_cast<int>(sizeof buffer), 0);
    if (got == 0) return PeerClose::Orderly;
    if (got > 0) continue;
    const int code = WSAGetLastError();
    if (code == WSAEINTR || code == WSAEWOULDBLOCK) continue;
    return PeerClose::Reset;
  }
}

namespace {

void set_linger(SOCKET s, bool reset) {
  linger option{};
  option.l_onoff = reset ? 1 : 0;
  option.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
}

Result<SocketAddress> socket_name(const TcpStream& stream, bool peer) {
  if (!stream.is_open()) return make_error("read the socket address: not connected");
  sockaddr_storage storage{};
  int length = static_cast<int>(sizeof storage);
  const auto s = static_cast<SOCKET>(stream.handle());
  const int done = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&storage), &length)
                        : getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length);
  if (done == SOCKET_ERROR) {
    return std::unexpected(os_error("read the socket address", WSAGetLastError()));
  }
  return native::from_sockaddr(storage);
}

}  // namespace

void tcp_close_orderly(TcpStream& stream) {
  if (!stream.is_open()) return;
  set_linger(static_cast<SOCKET>(stream.handle()), false);
  stream.close();
}

void tcp_close_reset(TcpStream& stream) {
  if (!stream.is_open()) return;
  set_linger(static_cast<SOCKET>(stream.handle()), true);
  stream.close();
}

void tcp_reset_on_close(TcpStream& stream) {
  if (stream.is_open()) set_linger(static_cast<SOCKET>(stream.handle()), true);
}

Result<SocketAddress> local_address(const TcpStream& stream) { return socket_name(stream, false); }

Result<SocketAddress> peer_address(const TcpStream& stream) { return socket_name(stream, true); }

}  // namespace vrel
