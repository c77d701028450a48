// Conversions between SocketAddress and the system's socket address structures, shared by the
// POSIX and the Windows socket files. Internal to src/common/platform: include it after the
// system's socket headers (<netinet/in.h> or <ws2tcpip.h>), which it does not include itself.
#pragma once

#include <cstring>

#include "common/platform/socket.hpp"

namespace vrel::native {

// Fills `storage` and gives the length of the structure it holds.
inline int to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  storage = {};
  if (address.is_v6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    std::memcpy(&v6->sin6_addr, address.ip.data(), 16);
    v6->sin6_scope_id = address.scope_id;
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(address.port);
  std::memcpy(&v4->sin_addr, address.ip.data(), 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

// The address in `storage`, an IPv4 or IPv6 one as the system filled it in.
inline SocketAddress from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    address.is_v6 = true;
    std::memcpy(address.ip.data(), &v6->sin6_addr, 16);
    address.port = ntohs(v6->sin6_port);
    address.scope_id = v6->sin6_scope_id;
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(address.ip.data(), &v4->sin_addr, 4);
    address.port = ntohs(v4->sin_port);
  }
  return address;
}

#ifdef _WIN32
// Starts Winsock once per process (the first call does it; later calls give the same result):
// 0, or the error WSAStartup gave. Never cleaned up, as sockets may be used until the end.
int start_winsock();
#endif

}  // namespace vrel::native
