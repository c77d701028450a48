#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/platform/dir_watch.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {

struct DirWatch::Impl {
  int inotify = -1;
  int waker = -1;  // an eventfd written by wake()
  std::string file_name;

  ~Impl() {
    if (inotify != -1) ::close(inotify);
    if (waker != -1) ::close(waker);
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
        if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
            (event.len > 0 && file_name == name)) {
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
  auto impl = std::make_unique<Impl>();
  impl->file_name = file_name;
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify == -1) return std::unexpected(os_error("cannot watch directory", errno, path_to_text(dir)));
  // Created, written and closed, truncated, or renamed into place.
  constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(impl->inotify, dir.c_str(), kMask) == -1) {
    return std::unexpected(os_error("cannot watch directory", errno, path_to_text(dir)));
  }
  impl->waker = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->waker == -1) return std::unexpected(os_error("cannot watch directory", errno, path_to_text(dir)));
  DirWatch watch;
  watch.impl_ = std::move(impl);
  return watch;
}

Result<WatchWake> DirWatch::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    pollfd fds[2] = {{impl_->waker, POLLIN, 0}, {impl_->inotify, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready == -1) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot wait for directory changes", errno));
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(impl_->waker, &count, sizeof count);
      return WatchWake::Woken;
    }
    if (fds[1].revents != 0 && impl_->drain_events()) return WatchWake::Changed;
    if (ready == 0 || Clock::now() >= deadline) return WatchWake::TimedOut;
  }
}

void DirWatch::wake() const {
  if (!impl_) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->waker, &one, sizeof one);
}

}  // namespace vrel
