#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "support/test_listener.hpp"

namespace vrel::test {
namespace {

constexpr int kWaitMs = 10000;

bool wait_readable(SOCKET s) {
  WSAPOLLFD entry{};
  entry.fd = s;
  entry.events = POLLRDNORM;
  return WSAPoll(&entry, 1, kWaitMs) == 1;
}

SOCKET accept_one(SOCKET listener) {
  if (!wait_readable(listener)) return INVALID_SOCKET;
  return accept(listener, nullptr, nullptr);
}

}  // namespace

TestListener::TestListener(bool v6, int backlog) : v6_(v6) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  started_ = true;
  const SOCKET s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_storage storage{};
  int length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = static_cast<int>(sizeof(sockaddr_in6));
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = static_cast<int>(sizeof(sockaddr_in));
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) == SOCKET_ERROR ||
      listen(s, backlog) == SOCKET_ERROR ||
      getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) == SOCKET_ERROR) {
    closesocket(s);
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  handle_ = static_cast<std::intptr_t>(s);
}

TestListener::~TestListener() {
  reset_held();
  close();
  if (started_) WSACleanup();
}

void TestListener::close() {
  if (handle_ == -1) return;
  closesocket(static_cast<SOCKET>(handle_));
  handle_ = -1;
}

std::optional<std::string> TestListener::resets_look_orderly() {
  // Wine's ntdll exports wine_get_version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    return "Wine's recv() reports a connection reset by the peer as an orderly close";
  }
  return std::nullopt;
}

std::string TestListener::address() const {
  return (v6_ ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port_);
}

std::optional<std::string> TestListener::accept_and_read_all() {
  const SOCKET s = accept_one(static_cast<SOCKET>(handle_));
  if (s == INVALID_SOCKET) return std::nullopt;
  std::string received;
  char buffer[65536];
  for (;;) {
    if (!wait_readable(s)) break;
    const int got = recv(s, buffer, static_cast<int>(sizeof buffer), 0);
    if (got == 0) {
      closesocket(s);
      return received;
    }
    if (got < 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  closesocket(s);
  return std::nullopt;
}

bool TestListener::accept_and_reset() {
  const SOCKET s = accept_one(static_cast<SOCKET>(handle_));
  if (s == INVALID_SOCKET) return false;
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  closesocket(s);
  return true;
}

bool TestListener::accept_read_and_close(std::size_t count) {
  const SOCKET s = accept_one(static_cast<SOCKET>(handle_));
  if (s == INVALID_SOCKET) return false;
  const bool arrived = wait_readable(s);
  std::string buffer(count, '\0');
  std::size_t got = 0;
  while (arrived && got < count) {
    const int n = recv(s, buffer.data() + got, static_cast<int>(count - got), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  closesocket(s);
  return arrived;
}

bool TestListener::accept_and_hold() {
  reset_held();
  const SOCKET s = accept_one(static_cast<SOCKET>(handle_));
  if (s == INVALID_SOCKET) return false;
  held_ = static_cast<std::intptr_t>(s);
  return true;
}

void TestListener::reset_held() {
  if (held_ == -1) return;
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;
  const auto s = static_cast<SOCKET>(held_);
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  closesocket(s);
  held_ = -1;
}

}  // namespace vrel::test
