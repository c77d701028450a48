#include <windows.h>

#include <string>
#include <string_view>

#include "common/platform/bounded_read.hpp"
#include "common/platform/file.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {
namespace {

// Owns a handle for the length of one call; `Close` releases it.
template <BOOL(WINAPI* Close)(HANDLE)>
class Owned {
 public:
  explicit Owned(HANDLE handle) : handle_(handle) {}
  ~Owned() {
    if (handle_ != INVALID_HANDLE_VALUE) Close(handle_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

using Handle = Owned<CloseHandle>;  // a file
using Search = Owned<FindClose>;    // a directory search

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A plain file on disk: not a directory, not a reparse point, not a pipe or a device.
bool is_plain_file(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

FileKind file_kind_no_follow(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::Regular;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto failed = [&](const char* what) {
    return std::unexpected(os_error(what, static_cast<int>(GetLastError()), path_to_text(path)));
  };
  const auto too_large = [&] {
    return make_error("file larger than " + std::to_string(max_bytes) +
                      " bytes: " + path_to_text(path));
  };
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return failed("open");
  // Links were followed by the open; what was opened must be a file on disk.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return make_error("not a regular file: " + path_to_text(path));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return failed("open");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return make_error("not a regular file: " + path_to_text(path));
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return too_large();
  auto bytes = native::read_bounded(
      static_cast<std::size_t>(size), max_bytes,
      [&](char* buffer, std::size_t left) -> Result<std::size_t> {
        const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, chunk, &got, nullptr)) return failed("read");
        return static_cast<std::size_t>(got);
      });
  if (bytes && bytes->size() > max_bytes) return too_large();
  return bytes;
}

Status write_empty_file_no_follow(const std::filesystem::path& path) {
  const std::string where = path_to_text(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not its target; OPEN_ALWAYS does not
  // truncate, so nothing is changed before the type is known.
  const Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(os_error("create", static_cast<int>(GetLastError()), where));
  }
  if (!is_plain_file(file.get())) return make_error("not a regular file: " + where);
  // The file position is 0 after the open, so this truncates to zero bytes.
  if (!SetEndOfFile(file.get())) {
    return std::unexpected(os_error("truncate", static_cast<int>(GetLastError()), where));
  }
  return {};
}

namespace {

Status write_all(HANDLE file, std::string_view bytes, const std::string& where) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(file, bytes.data(), chunk, &put, nullptr)) {
      return std::unexpected(os_error("write", static_cast<int>(GetLastError()), where));
    }
    bytes.remove_prefix(put);
  }
  return {};
}

}  // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string where = path_to_text(path);
  // CREATE_NEW fails when anything is at the path, a link included; FILE_FLAG_OPEN_REPARSE_POINT
  // keeps the open from ever acting on a link's target.
  Status written;
  {
    const Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      return std::unexpected(os_error("create", static_cast<int>(GetLastError()), where));
    }
    written = write_all(file.get(), bytes, where);
  }
  if (!written) DeleteFileW(path.c_str());  // ours: the open above created it
  return written;
}

Status append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string where = path_to_text(path);
  // FILE_APPEND_DATA alone: every write goes to the end of the file.
  const Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(os_error("open", static_cast<int>(GetLastError()), where));
  }
  // Links were followed by the open; what was opened must be a file on disk.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return make_error("not a regular file: " + where);
  }
  return write_all(file.get(), bytes, where);
}

namespace {

Error removal_error(const std::filesystem::path& path) {
  return os_error("remove", static_cast<int>(GetLastError()), path_to_text(path));
}

// Removes one entry that is not entered: a file, or a reparse point (a directory junction or
// symbolic link is removed with RemoveDirectoryW, which removes the link, not its target).
Status remove_entry(const std::filesystem::path& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                               : DeleteFileW(path.c_str());
  if (!removed) return std::unexpected(removal_error(path));
  return {};
}

// The standard library here does not see reparse points as links and would follow a junction
// into whatever it leads to; this removal reads each entry's attributes itself.
Status remove_contents(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW entry{};
  const Search search(FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0));
  if (search.get() == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return std::unexpected(removal_error(dir));
  }
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::filesystem::path path = dir / entry.cFileName;
    const DWORD attributes = entry.dwFileAttributes;
    const bool enter = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (enter) {
      if (auto emptied = remove_contents(path); !emptied) return emptied;
    }
    if (auto removed = remove_entry(path, attributes); !removed) return removed;
  } while (FindNextFileW(search.get(), &entry));
  if (GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(removal_error(dir));
  return {};
}

}  // namespace

Status remove_tree_no_follow(const std::filesystem::path& dir) {
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(removal_error(dir));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (auto emptied = remove_contents(dir); !emptied) return emptied;
  }
  return remove_entry(dir, attributes);
}

}  // namespace vrel
