#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/platform/file_lock.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/process.hpp"

namespace vrel {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (handle_ == -1) return;
  // Closing the descriptor drops the flock() lock with it.
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file,
                                   std::chrono::milliseconds timeout) {
  int fd = -1;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return std::unexpected(os_error("cannot open lock file", errno, path_to_text(lock_file)));
  FileLock lock(fd);

  // Non-blocking attempts with a short pause between them, so the wait has a limit; the lock is
  // held only for the few milliseconds of a small file's rewrite.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) return std::unexpected(os_error("cannot lock", code, path_to_text(lock_file)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(os_error("cannot lock: timed out", code, path_to_text(lock_file)));
    }
    sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vrel
