#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/platform/dir_tree_watch.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {
namespace {

// The watched directory: entries that appear in it or leave it, and its own end.
constexpr std::uint32_t kTopMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A directory inside it: its files created, written, truncated, removed or renamed.
constexpr std::uint32_t kInnerMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                     IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;

}  // namespace

struct DirTreeWatch::Impl {
  int inotify = -1;
  int waker = -1;  // an eventfd written by wake()
  int top = -1;    // the watch descriptor of the watched directory
  std::filesystem::path dir;
  std::vector<std::string> file_names;

  ~Impl() {
    if (inotify != -1) ::close(inotify);
    if (waker != -1) ::close(waker);
  }

  // A directory that cannot be watched (gone again, or a link) is passed over.
  void watch_inner(const std::filesystem::path& inner) const {
    (void)::inotify_add_watch(inotify, inner.c_str(), kInnerMask);
  }

  bool named(const char* name) const {
    return std::find(file_names.begin(), file_names.end(), name) != file_names.end();
  }

  // Reads every queued event; true when one counts as a change.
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
        if ((event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          relevant = true;
        } else if (event.wd == top) {
          if (event.len > 0 && (event.mask & IN_ISDIR) != 0) {
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) watch_inner(dir / name);
            relevant = true;
          }
        } else if ((event.mask & IN_IGNORED) != 0 || (event.len > 0 && named(name))) {
          relevant = true;  // an inner directory went away, or a chosen file changed
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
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
  impl->dir = dir;
  impl->file_names = std::move(file_names);
  const auto fail = [&dir] {
    return std::unexpected(os_error("cannot watch directory", errno, path_to_text(dir)));
  };
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify == -1) return fail();
  impl->waker = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->waker == -1) return fail();
  // The top first: a directory made while the others are added is then reported, not missed.
  impl->top = ::inotify_add_watch(impl->inotify, dir.c_str(), kTopMask);
  if (impl->top == -1) return fail();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) {
      impl->watch_inner(it->path());
    }
  }
  DirTreeWatch watch;
  watch.impl_ = std::move(impl);
  return watch;
}

Result<WatchWake> DirTreeWatch::wait(std::chrono::milliseconds timeout) {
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

void DirTreeWatch::wake() const {
  if (!impl_) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->waker, &one, sizeof one);
}

}  // namespace vrel
