#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/platform/dir_watch.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/process.hpp"

namespace vrel {

namespace {

// How often the liveness of a watched process is asked where it cannot be watched directly.
constexpr std::chrono::milliseconds kProcessPoll{2000};

// A descriptor that becomes readable when the process ends (Linux 5.3 and later), or -1.
int open_process_descriptor(std::uint32_t pid) {
#if defined(SYS_pidfd_open)
  // Identifiers outside the positive range of pid_t name no single process.
  if (pid == 0 || pid > 0x7FFFFFFFu) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

struct DirWatch::Impl {
  int inotify = -1;
  int waker = -1;  // an eventfd written by wake()
  std::vector<std::string> file_names;
  // The directory's own entry in its parent: its removal is reported there at once (the
  // directory itself reports it only once nothing inside it is open any more).
  int parent_watch = -1;
  std::string dir_name;
  std::optional<std::uint32_t> process;  // the watched process, when one is
  int process_fd = -1;                   // its descriptor, when the system gives one

  ~Impl() {
    if (inotify != -1) ::close(inotify);
    if (waker != -1) ::close(waker);
    if (process_fd != -1) ::close(process_fd);
  }

  bool watched(const char* name) const {
    return std::find(file_names.begin(), file_names.end(), name) != file_names.end();
  }

  // Reads every queued event; true when one concerns the watched file, or events were lost, or
  // the directory itself went away.
  bool drain_events() {
    alignas(inotify_event) char buffer[8192];
    bool relevant = false;
    for (;;) {
      const ssize_t got = ::read(inotify, buffer, sizeof buffer);
      if (got <= 0) return relevant;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        if (event.wd == parent_watch && parent_watch != -1) {
          if (event.len > 0 && dir_name == name) relevant = true;
        } else if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
                   (event.len > 0 && watched(name))) {
          relevant = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
    }
  }
};

// Defined here, where Impl is complete.
DirWatch::DirWatch() = default;
DirWatch::DirWatch(DirWatch&& other) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&& other) noexcept = default;
DirWatch::~DirWatch() = default;

Result<DirWatch> DirWatch::open(const std::filesystem::path& dir, const std::string& file_name) {
  return open(dir, std::vector<std::string>{file_name});
}

Result<DirWatch> DirWatch::open(const std::filesystem::path& dir,
                                const std::vector<std::string>& file_names) {
  auto impl = std::make_unique<Impl>();
  impl->file_names = file_names;
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify == -1) return std::unexpected(os_error("cannot watch directory", errno, path_to_text(dir)));
  // Created, written and closed, truncated, or renamed into place.
  constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(impl->inotify, dir.c_str(), kMask) == -1) {
    return std::unexpected(os_error("cannot watch directory", errno, path_to_text(dir)));
  }
  // Best effort: without it a removal is still noticed once the directory is released.
  const std::filesystem::path whole = dir.has_filename() ? dir : dir.parent_path();
  impl->dir_name = whole.filename().string();
  const std::filesystem::path parent = whole.has_parent_path() ? whole.parent_path() : ".";
  impl->parent_watch = ::inotify_add_watch(impl->inotify, parent.c_str(),
                                           IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  impl->waker = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->waker == -1) return std::unexpected(os_error("cannot watch directory", errno, path_to_text(dir)));
  DirWatch watch;
  watch.impl_ = std::move(impl);
  return watch;
}

void DirWatch::watch_process(std::uint32_t pid) {
  if (impl_->process_fd != -1) ::close(impl_->process_fd);
  impl_->process = pid;
  impl_->process_fd = open_process_descriptor(pid);
}

Result<WatchWake> DirWatch::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const bool poll_process = impl_->process && impl_->process_fd == -1;
  for (;;) {
    if (poll_process && !process_alive(*impl_->process)) return WatchWake::ProcessEnded;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll_process) left = std::min(left, kProcessPoll);
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    pollfd fds[3] = {{impl_->waker, POLLIN, 0}, {impl_->inotify, POLLIN, 0},
                     {impl_->process_fd, POLLIN, 0}};
    const int ready = ::poll(fds, impl_->process_fd != -1 ? 3 : 2, wait_ms);
    if (ready == -1) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot wait for directory changes", errno));
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(impl_->waker, &count, sizeof count);
      return WatchWake::Woken;
    }
    if (impl_->process_fd != -1 && fds[2].revents != 0) return WatchWake::ProcessEnded;
    if (fds[1].revents != 0 && impl_->drain_events()) return WatchWake::Changed;
    if (Clock::now() >= deadline) return WatchWake::TimedOut;
  }
}

void DirWatch::wake() const {
  if (!impl_) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->waker, &one, sizeof one);
}

}  // namespace vrel
