#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/os_error.hpp"
#include "common/platform/socket.hpp"
#include "common/platform/socket_address_native.hpp"

namespace vrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string address_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.is_v6 ? AF_INET6 : AF_INET, address.ip.data(), host, sizeof host);
  std::string text = address.is_v6 ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(address.port);
}

void close_descriptor(int fd) {
  // The descriptor is released even when close() reports EINTR; retrying could close a
  // descriptor another thread has just been given.
  ::close(fd);
}

// A non-blocking, close-on-exec stream socket of the address's family, or -1 with errno set.
// Close-on-exec matters because the library starts git as a child process: a socket inherited by
// it would keep the receiver's connection open after we close ours.
int open_socket(int family) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd == -1) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1 ||
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    const int saved = errno;
    close_descriptor(fd);
    errno = saved;
    return -1;
  }
  return fd;
#endif
}

// Waits until the socket is ready for `events` (or has an error or hang-up to report); false when
// the deadline passed first.
bool wait_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{};
    entry.fd = fd;
    entry.events = events;
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready == -1 && errno == EINTR) continue;
    // A failed poll is left for the next call on the socket to report.
    return ready != 0;
  }
}

// Waits until a connect in progress ends or the deadline passes. Gives 0 on success, otherwise
// the errno value of the failure (ETIMEDOUT when the deadline passed).
int wait_for_connect(int fd, Clock::time_point deadline) {
  if (!wait_until(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1) return errno;
  return error;
}

}  // namespace

void TcpStream::close() {
  if (handle_ == -1) return;
  close_descriptor(static_cast<int>(std::exchange(handle_, -1)));
}

Result<TcpStream> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;

  sockaddr_storage storage{};
  const auto storage_length = static_cast<socklen_t>(native::to_sockaddr(address, storage));

  const int fd = open_socket(storage.ss_family);
  if (fd == -1) return std::unexpected(os_error("connect", errno, address_text(address)));
  TcpStream stream(fd);

#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  // Without MSG_NOSIGNAL the socket itself must be told not to raise SIGPIPE.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif

  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), storage_length) == -1) {
    error = errno;
    // An interrupted connect goes on in the background, exactly like one in progress.
    if (error == EINPROGRESS || error == EINTR) error = wait_for_connect(fd, deadline);
  }
  if (error != 0) return std::unexpected(os_error("connect", error, address_text(address)));
  // The stream stays non-blocking: every write and read on it waits with its own deadline.
  return stream;
}

Status tcp_write_all(TcpStream& stream, std::string_view bytes, Clock::time_point deadline) {
  if (!stream.is_open()) return make_error("write to socket: not connected");
  const int fd = static_cast<int>(stream.handle());
  // MSG_DONTWAIT: even on a blocking stream (an accepted one) no send may outlast the deadline.
#if defined(MSG_NOSIGNAL)
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;  // a peer that went away gives EPIPE, no signal
#else
  const int flags = MSG_DONTWAIT;
#endif
  // Each send is tried first; poll waits for buffer space only when the kernel has none.
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), flags);
    if (written == -1) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(os_error("write to socket", errno));
      }
      if (!wait_until(fd, POLLOUT, deadline)) {
        return make_error("write to socket: the receiver did not take the bytes in time");
      }
      continue;
    }
    if (written == 0) return make_error("write to socket: no bytes accepted");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace vrel

namespace vrel {

PeerClose tcp_finish(TcpStream& stream, std::chrono::milliseconds timeout) {
  if (!stream.is_open()) return PeerClose::Reset;
  const int fd = static_cast<int>(stream.handle());
  const auto deadline = Clock::now() + timeout;
  // Fails when the peer has already reset the connection.
  if (::shutdown(fd, SHUT_WR) == -1) return PeerClose::Reset;
  char buffer[4096];
  for (;;) {
    if (!wait_until(fd, POLLIN, deadline)) return PeerClose::TimedOut;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return PeerClose::Orderly;
    if (got > 0) continue;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return PeerClose::Reset;
  }
}

namespace {

void set_linger(int fd, bool reset) {
  linger option{};
  option.l_onoff = reset ? 1 : 0;
  option.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

Result<SocketAddress> socket_name(const TcpStream& stream, bool peer) {
  if (!stream.is_open()) return make_error("read the socket address: not connected");
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int fd = static_cast<int>(stream.handle());
  const int done = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (done == -1) return std::unexpected(os_error("read the socket address", errno));
  return native::from_sockaddr(storage);
}

}  // namespace

void tcp_close_orderly(TcpStream& stream) {
  if (!stream.is_open()) return;
  set_linger(static_cast<int>(stream.handle()), false);
  stream.close();
}

void tcp_close_reset(TcpStream& stream) {
  if (!stream.is_open()) return;
  set_linger(static_cast<int>(stream.handle()), true);
  stream.close();
}

void tcp_reset_on_close(TcpStream& stream) {
  if (stream.is_open()) set_linger(static_cast<int>(stream.handle()), true);
}

Result<SocketAddress> local_address(const TcpStream& stream) { return socket_name(stream, false); }

Result<SocketAddress> peer_address(const TcpStream& stream) { return socket_name(stream, true); }

}  // namespace vrel
