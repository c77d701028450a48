#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/platform/dir_tree_watch.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/wide.hpp"

namespace vrel {

struct DirTreeWatch::Impl {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE changed = nullptr;  // signalled by the overlapped read of changes
  HANDLE woken = nullptr;    // signalled by wake()
  OVERLAPPED overlapped{};
  bool pending = false;      // a read of changes is in flight
  std::vector<std::wstring> file_names;
  alignas(DWORD) unsigned char buffer[32768];

  ~Impl() {
    if (pending) {
      CancelIoEx(dir, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(dir, &overlapped, &ignored, TRUE);  // the buffer must outlive the read
    }
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
    if (changed != nullptr) CloseHandle(changed);
    if (woken != nullptr) CloseHandle(woken);
  }

  // Starts the next read of changes over the whole subtree; changes queue in the system
  // meanwhile, so none is lost between two reads.
  bool start_read() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = changed;
    constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                              FILE_NOTIFY_CHANGE_ATTRIBUTES;
    pending = ReadDirectoryChangesW(dir, buffer, sizeof buffer, TRUE, kFilter, nullptr,
                                    &overlapped, nullptr) != 0;
    return pending;
  }

  // A record counts when it names an entry of the watched directory itself (a directory that
  // appeared or went away) or a chosen file one level down; the records were lost when the
  // system's buffer overflowed (zero bytes).
  bool relevant(DWORD bytes) const {
    if (bytes == 0) return true;
    DWORD at = 0;
    for (;;) {
      FILE_NOTIFY_INFORMATION record;
      std::memcpy(&record, buffer + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::wstring name(record.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), buffer + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  record.FileNameLength);
      const std::size_t slash = name.find(L'\\');
      if (slash == std::wstring::npos) {
        if (record.Action != FILE_ACTION_MODIFIED) return true;
      } else if (name.find(L'\\', slash + 1) == std::wstring::npos &&
                 std::find(file_names.begin(), file_names.end(), name.substr(slash + 1)) !=
                     file_names.end()) {
        return true;
      }
      if (record.NextEntryOffset == 0 || at + record.NextEntryOffset >= bytes) return false;
      at += record.NextEntryOffset;
    }
  }
};

// Defined here, where Impl is complete.
DirTreeWatch::DirTreeWatch() = default;
DirTreeWatch::DirTreeWatch(DirTreeWatch&& other) noexcept = default;
DirTreeWatch& DirTreeWatch::operator=(DirTreeWatch&& other) noexcept = default;
DirTreeWatch::~DirTreeWatch() = default;

Result<DirTreeWatch> DirTreeWatch::open(const std::filesystem::path& dir,
                                        std::vector<std::string> file_names) {
  auto impl = std::make_unique<Impl>();
  for (const auto& name : file_names) impl->file_names.push_back(widen(name));
  const auto fail = [&dir](const char* what) {
    return std::unexpected(os_error(what, static_cast<int>(GetLastError()), path_to_text(dir)));
  };
  impl->dir = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (impl->dir == INVALID_HANDLE_VALUE) return fail("cannot watch directory");
  impl->changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->woken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (impl->changed == nullptr || impl->woken == nullptr) return fail("cannot watch directory");
  if (!impl->start_read()) return fail("cannot watch directory");
  DirTreeWatch watch;
  watch.impl_ = std::move(impl);
  return watch;
}

Result<WatchWake> DirTreeWatch::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!impl_->pending && !impl_->start_read()) {
      return std::unexpected(os_error("cannot wait for directory changes",
                                      static_cast<int>(GetLastError())));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD wait_ms =
        static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
    const HANDLE handles[2] = {impl_->woken, impl_->changed};
    const DWORD which = WaitForMultipleObjects(2, handles, FALSE, wait_ms);
    if (which == WAIT_OBJECT_0) return WatchWake::Woken;
    if (which == WAIT_TIMEOUT) return WatchWake::TimedOut;
    if (which != WAIT_OBJECT_0 + 1) {
      return std::unexpected(os_error("cannot wait for directory changes",
                                      static_cast<int>(GetLastError())));
    }
    DWORD bytes = 0;
    const BOOL done = GetOverlappedResult(impl_->dir, &impl_->overlapped, &bytes, FALSE);
    impl_->pending = false;
    ResetEvent(impl_->changed);
    if (!done) return WatchWake::Changed;  // the read failed: let the caller look
    if (impl_->relevant(bytes)) {
      impl_->start_read();
      return WatchWake::Changed;
    }
    if (Clock::now() >= deadline) return WatchWake::TimedOut;
  }
}

void DirTreeWatch::wake() const {
  if (impl_) SetEvent(impl_->woken);
}

}  // namespace vrel
