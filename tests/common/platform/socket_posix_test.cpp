// Direct delivery properties that only POSIX can show from inside a test.
#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/platform/socket.hpp"
#include "common/protocol/protocol.hpp"
#include "support/test_listener.hpp"

namespace vrel {
namespace {

using namespace std::chrono_literals;

TEST(TcpConnectPosix, SocketIsCloseOnExec) {
  // Close-on-exec keeps git children from holding the connection open.
  test::TestListener listener;
  ASSERT_TRUE(listener.is_open());
  auto stream = tcp_connect(*parse_socket_address(listener.address()), 2000ms);
  ASSERT_TRUE(stream) << stream.error().message;
  const int fd = static_cast<int>(stream->handle());
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FrameMessagePosix, PayloadOf4GiBIsRefusedBeforeAnythingIsWritten) {
  // A 4 GiB body that costs no memory: read-only zero pages reserved but never touched.
  const std::size_t size = std::size_t{1} << 32;
  void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (pages == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  // With the line feed the payload is one byte over the largest length the field can hold.
  const std::string_view body(static_cast<const char*>(pages), size - 1);
  EXPECT_FALSE(frame_message("", body));
  EXPECT_FALSE(frame_message("a", std::string_view(body.data(), size - 16)));

  test::TestListener listener;
  ASSERT_TRUE(listener.is_open());
  {
    auto stream = tcp_connect(*parse_socket_address(listener.address()), 2000ms);
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_FALSE(write_message(*stream, "", body));
  }
  EXPECT_EQ(listener.accept_and_read_all(), "");
  ::munmap(pages, size);
}

}  // namespace
}  // namespace vrel
