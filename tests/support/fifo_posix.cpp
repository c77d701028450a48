#include "support/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

namespace vrel::test {

void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

bool finishes_within(const std::function<void()>& work, std::chrono::seconds limit,
                     const std::vector<std::filesystem::path>& fifos) {
  auto running = std::async(std::launch::async, work);
  if (running.wait_for(limit) == std::future_status::ready) return true;
  // Keep releasing the FIFOs until the work is done: it may meet several of them in turn.
  while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      // A writer releases a reader blocked on the FIFO, a reader releases a writer.
      for (const int mode : {O_WRONLY, O_RDONLY}) {
        const int fd = ::open(fifo.c_str(), mode | O_NONBLOCK);
        if (fd != -1) ::close(fd);
      }
    }
  }
  return false;
}

}  // namespace vrel::test
