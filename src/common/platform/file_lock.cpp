#include "common/platform/file_lock.hpp"

#include <algorithm>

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
  close_lock_file(handle_);
  handle_ = -1;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file,
                                   std::chrono::milliseconds timeout) {
  auto handle = open_lock_file(lock_file);
  if (!handle) return std::unexpected(handle.error());
  FileLock lock(*handle);

  // Attempts that fail at once, with a short pause between them, so the wait has a limit; the
  // lock is held only for the few milliseconds of a small file's rewrite.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto locked = try_lock(lock.handle_, lock_file);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return lock;
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error("cannot lock: timed out after " + std::to_string(timeout.count()) +
                        " ms (" + path_to_text(lock_file) + ")");
    }
    sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vrel
