#include <windows.h>

#include "common/platform/file_lock.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

Result<std::intptr_t> FileLock::open_lock_file(const std::filesystem::path& lock_file) {
  // Every sharing mode: the lock, not the open, is what excludes the others.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never its target, and the type check below
  // refuses it.
  HANDLE file = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(os_error("cannot open lock file", static_cast<int>(GetLastError()),
                                    path_to_text(lock_file)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain =
      GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!plain) {
    CloseHandle(file);
    return make_error("cannot open lock file: not a regular file: " + path_to_text(lock_file));
  }
  return reinterpret_cast<std::intptr_t>(file);
}

Result<bool> FileLock::try_lock(std::intptr_t handle, const std::filesystem::path& lock_file) {
  OVERLAPPED whole{};
  if (LockFileEx(as_handle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 MAXDWORD, MAXDWORD, &whole)) {
    return true;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return std::unexpected(os_error("cannot lock", static_cast<int>(code), path_to_text(lock_file)));
}

void FileLock::close_lock_file(std::intptr_t handle) noexcept {
  OVERLAPPED whole{};
  UnlockFileEx(as_handle(handle), 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(as_handle(handle));
}

}  // namespace vrel
