#include <windows.h>

#include <algorithm>
#include <chrono>

#include "common/platform/file_lock.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/process.hpp"

namespace vrel {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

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
  OVERLAPPED whole{};
  UnlockFileEx(as_handle(handle_), 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(as_handle(handle_));
  handle_ = -1;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file,
                                   std::chrono::milliseconds timeout) {
  // Every sharing mode: the lock, not the open, is what excludes the others.
  HANDLE file = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(os_error("cannot open lock file", static_cast<int>(GetLastError()),
                                    path_to_text(lock_file)));
  }
  FileLock lock(reinterpret_cast<std::intptr_t>(file));

  // Attempts that fail at once, with a short pause between them, so the wait has a limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
      return lock;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return std::unexpected(os_error("cannot lock", static_cast<int>(code), path_to_text(lock_file)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          os_error("cannot lock: timed out", static_cast<int>(code), path_to_text(lock_file)));
    }
    sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vrel
