#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "common/platform/listener.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/socket_address_native.hpp"

namespace vrel {
namespace {

using Clock = std::chrono::steady_clock;


bool set_flag(int fd, int command_get, int command_set, int flag, bool on) {
  const int flags = ::fcntl(fd, command_get);
  if (flags == -1) return false;
  const int wanted = on ? (flags | flag) : (flags & ~flag);
  return wanted == flags || ::fcntl(fd, command_set, wanted) != -1;
}

// Waits until the descriptor is readable: 1 when it is, 0 when the time ran out, -1 with errno.
// A deadline already passed still looks once.
int wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready == -1 && errno == EINTR) continue;
    return ready;
  }
}

}  // namespace

Result<TcpListener> tcp_listen(const SocketAddress& address) {
  sockaddr_storage storage;
  const auto length = static_cast<socklen_t>(native::to_sockaddr(address, storage));
  // Non-blocking, so that an accept after a connection vanished cannot block; close-on-exec, so
  // that a child process does not keep the port open.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
  if (fd == -1) return std::unexpected(os_error("listen", errno));
  TcpListener listener{TcpStream(fd)};
  if (!set_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, true) ||
      !set_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK, true)) {
    return std::unexpected(os_error("listen", errno));
  }
  const int on = 1;
  // A port left in TIME_WAIT by an earlier listener can be taken again at once.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.is_v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == -1) {
    return std::unexpected(os_error("bind", errno));
  }
  if (::listen(fd, SOMAXCONN) == -1) return std::unexpected(os_error("listen", errno));
  return listener;
}

Result<SocketAddress> listener_address(const TcpListener& listener) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int fd = static_cast<int>(listener.socket.handle());
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1) {
    return std::unexpected(os_error("read the listening address", errno));
  }
  return native::from_sockaddr(storage);
}

namespace {

// Takes one waiting connection: none when none is waiting (or it vanished before it was taken).
// The stream is close-on-exec, and non-blocking or not as asked (some systems hand the
// listener's flag on).
Result<std::optional<TcpStream>> accept_one(int fd, bool non_blocking) {
  for (;;) {
    const int accepted = ::accept(fd, nullptr, nullptr);
    if (accepted == -1) {
      if (errno == EINTR) continue;
      // Gone before it was taken, or taken by nobody after all: nothing to serve.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        return std::optional<TcpStream>();
      }
      return std::unexpected(os_error("accept", errno));
    }
    TcpStream stream(accepted);
    if (!set_flag(accepted, F_GETFD, F_SETFD, FD_CLOEXEC, true) ||
        !set_flag(accepted, F_GETFL, F_SETFL, O_NONBLOCK, non_blocking)) {
      return std::unexpected(os_error("accept", errno));
    }
    return std::optional<TcpStream>(std::move(stream));
  }
}

}  // namespace

Result<std::optional<TcpStream>> tcp_accept(TcpListener& listener,
                                            std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(listener.socket.handle());
  const int ready = wait_readable(fd, Clock::now() + timeout);
  if (ready == -1) return std::unexpected(os_error("accept", errno));
  if (ready == 0) return std::optional<TcpStream>();
  return accept_one(fd, false);  // reads wait in poll() instead
}

Result<std::optional<TcpStream>> tcp_accept_pending(TcpListener& listener) {
  auto accepted = accept_one(static_cast<int>(listener.socket.handle()), true);
  if (accepted && *accepted) tcp_reset_on_close(**accepted);
  return accepted;
}

Result<std::size_t> poll_readable(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = static_cast<int>(items[i].handle);
    fds[i].events = POLLIN;
  }
  const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30));
  const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
  if (ready == -1) {
    if (errno == EINTR) return std::size_t{0};
    return std::unexpected(os_error("wait for sockets", errno));
  }
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = fds[i].revents != 0;
  return static_cast<std::size_t>(ready);
}

Result<std::optional<std::size_t>> tcp_read_now(TcpStream& stream, std::span<char> buffer) {
  if (!stream.is_open()) return make_error("read from socket: not connected");
  const int fd = static_cast<int>(stream.handle());
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(os_error("read from socket", errno));
  }
}

std::size_t raise_open_socket_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

Result<std::size_t> tcp_read_some(TcpStream& stream, std::span<char> buffer,
                                  std::chrono::steady_clock::time_point deadline) {
  if (!stream.is_open()) return make_error("read from socket: not connected");
  const int fd = static_cast<int>(stream.handle());
  for (;;) {
    const int ready = wait_readable(fd, deadline);
    if (ready == -1) return std::unexpected(os_error("read from socket", errno));
    if (ready == 0) return make_error("read from socket: timed out");
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got == -1) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(os_error("read from socket", errno));
    }
    return static_cast<std::size_t>(got);
  }
}

}  // namespace vrel
