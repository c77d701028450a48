// The portable half of the TCP stream owner; closing the socket is the platform file's.
#include "common/platform/socket.hpp"

#include <utility>

namespace vrel {

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

}  // namespace vrel
