#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/file_lock.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {

Result<std::intptr_t> FileLock::open_lock_file(const std::filesystem::path& lock_file) {
  // O_NOFOLLOW: a link at the path fails instead of creating or opening its target; O_NONBLOCK:
  // a FIFO there is never waited on. The type is checked on the open descriptor.
  int fd = -1;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                0644);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return std::unexpected(os_error("cannot open lock file", errno, path_to_text(lock_file)));
  struct stat info {};
  if (::fstat(fd, &info) == -1 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_error("cannot open lock file: not a regular file: " + path_to_text(lock_file));
  }
  return fd;
}

Result<bool> FileLock::try_lock(std::intptr_t handle, const std::filesystem::path& lock_file) {
  for (;;) {
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(os_error("cannot lock", errno, path_to_text(lock_file)));
  }
}

void FileLock::close_lock_file(std::intptr_t handle) noexcept {
  // Closing the descriptor drops the flock() lock with it.
  ::close(static_cast<int>(handle));
}

}  // namespace vrel
