// Waiting for files in one directory to be created or written, without polling.
//
// A watch is set on a directory for some file names. `wait` blocks until one of those files is
// created, written, truncated or renamed into place, until the directory itself goes away, until
// a process named with watch_process ends, until `wake` is called, or until the timeout passes.
// Changes to other files in the directory are read and passed over, so a waiter that itself
// touches the directory (a SQLite connection writing its journal files) does not return.
// A change that happens after `open` and before `wait` is not lost: it wakes the next `wait`.
// The system may drop events when its queue overflows; that also counts as a change, so a
// caller must always check the real state after a wake-up (and should re-check now and then
// anyway). Linux: inotify; Windows: ReadDirectoryChangesW on an overlapped directory handle.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vrel/error.hpp"

namespace vrel {

enum class WatchWake {
  Changed,       // a watched file was created, written or renamed into place, the directory
                 // went away, or events were lost
  Woken,         // wake() was called
  TimedOut,      // the timeout passed
  ProcessEnded,  // the process given to watch_process has ended
};

class DirWatch {
 public:
  DirWatch();
  DirWatch(DirWatch&& other) noexcept;
  DirWatch& operator=(DirWatch&& other) noexcept;
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  ~DirWatch();

  // Starts watching `dir` (which must exist) for changes to the file `file_name` in it. The
  // error carries the system's description and the directory.
  static Result<DirWatch> open(const std::filesystem::path& dir, const std::string& file_name);
  static Result<DirWatch> open(const std::filesystem::path& dir,
                               const std::vector<std::string>& file_names);

  // Makes every later wait return ProcessEnded once process `pid` has ended (at once when it has
  // ended already). Where the system cannot watch a process directly, its liveness is asked
  // every 2 seconds during a wait. Only one process is watched; a second call replaces it.
  void watch_process(std::uint32_t pid);

  // Blocks until a change of the watched file, a wake() or the timeout. A signal that interrupts
  // the wait does not end it. The error carries the system's description.
  Result<WatchWake> wait(std::chrono::milliseconds timeout);

  // Makes the current wait, or else the next one, return Woken. Safe from any thread while the
  // watch exists.
  void wake() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrel
