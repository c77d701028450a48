#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_listener.hpp"

namespace vrel::test {
namespace {

constexpr int kWaitMs = 10000;

bool wait_readable(int fd) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = POLLIN;
  for (;;) {
    const int ready = ::poll(&entry, 1, kWaitMs);
    if (ready == -1 && errno == EINTR) continue;
    return ready == 1;
  }
}

int accept_one(int listener) {
  if (!wait_readable(listener)) return -1;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd == -1 && errno == EINTR) continue;
    return fd;
  }
}

}  // namespace

TestListener::TestListener(bool v6, int backlog) : v6_(v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd == -1) return;
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1 ||
      ::listen(fd, backlog) == -1 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1) {
    ::close(fd);
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  handle_ = fd;
}

TestListener::~TestListener() {
  reset_held();
  close();
}

void TestListener::close() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::optional<std::string> TestListener::resets_look_orderly() { return std::nullopt; }

std::string TestListener::address() const {
  return (v6_ ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port_);
}

std::optional<std::string> TestListener::accept_and_read_all() {
  const int fd = accept_one(static_cast<int>(handle_));
  if (fd == -1) return std::nullopt;
  std::string received;
  char buffer[65536];
  for (;;) {
    if (!wait_readable(fd)) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == -1 && errno == EINTR) continue;
    if (got == 0) {
      ::close(fd);
      return received;
    }
    if (got < 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::nullopt;
}

bool TestListener::accept_and_reset() {
  const int fd = accept_one(static_cast<int>(handle_));
  if (fd == -1) return false;
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return true;
}

bool TestListener::accept_read_and_close(std::size_t count) {
  const int fd = accept_one(static_cast<int>(handle_));
  if (fd == -1) return false;
  const bool arrived = wait_readable(fd);
  std::string buffer(count, '\0');
  std::size_t got = 0;
  while (arrived && got < count) {
    const ssize_t n = ::recv(fd, buffer.data() + got, count - got, 0);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return arrived;
}

bool TestListener::accept_and_hold() {
  reset_held();
  const int fd = accept_one(static_cast<int>(handle_));
  if (fd == -1) return false;
  held_ = fd;
  return true;
}

void TestListener::reset_held() {
  if (held_ == -1) return;
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;
  ::setsockopt(static_cast<int>(held_), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(static_cast<int>(held_));
  held_ = -1;
}

}  // namespace vrel::test
