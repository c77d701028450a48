// An exclusive advisory lock on a side lock file, held for the life of the owner object.
//
// Used to serialize read-modify-write cycles on small shared files between processes: every
// writer takes the same lock file before it reads and releases it after it has written. The lock
// is advisory: it keeps out only those who take it too. It goes away with its process, so a
// crashed holder never blocks the others. POSIX: flock(); Windows: LockFileEx().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "vrel/error.hpp"

namespace vrel {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock and closes the file

  // Opens (creating when missing) `lock_file` and takes its exclusive lock, waiting for another
  // holder at most `timeout`. Errors: the file cannot be opened, or the lock is still held by
  // someone else when the time is up ("timed out" in the message).
  static Result<FileLock> acquire(const std::filesystem::path& lock_file,
                                  std::chrono::milliseconds timeout);

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  // The platform's part: open (creating) the file, one attempt to lock that fails at once when
  // someone else holds the lock (false), and unlock-and-close.
  static Result<std::intptr_t> open_lock_file(const std::filesystem::path& lock_file);
  static Result<bool> try_lock(std::intptr_t handle, const std::filesystem::path& lock_file);
  static void close_lock_file(std::intptr_t handle) noexcept;

  std::intptr_t handle_ = -1;
};

}  // namespace vrel
