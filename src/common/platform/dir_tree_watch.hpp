// Waiting for changes in the directories directly inside one directory, without polling: a
// watch over the vrelery directory and every perch in it.
//
// `wait` returns Changed when a file with one of the chosen names is created, written,
// truncated, removed or renamed in any directory directly inside the watched one, and when a
// directory appears in (or disappears from) the watched directory; a new directory is watched
// from then on. Changes to other files (a SQLite connection's journal files, say) are read and
// passed over. As with DirWatch, lost events count as a change, so a caller always looks at the
// real state after a wake-up. Linux: one inotify instance with a watch per directory; Windows:
// one ReadDirectoryChangesW over the subtree, of which only the first two levels count.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/dir_watch.hpp"
#include "vrel/error.hpp"

namespace vrel {

class DirTreeWatch {
 public:
  DirTreeWatch();
  DirTreeWatch(DirTreeWatch&& other) noexcept;
  DirTreeWatch& operator=(DirTreeWatch&& other) noexcept;
  DirTreeWatch(const DirTreeWatch&) = delete;
  DirTreeWatch& operator=(const DirTreeWatch&) = delete;
  ~DirTreeWatch();

  // Starts watching `dir` (which must exist) and the plain directories in it (symbolic links are
  // not followed) for changes to files named `file_names`. The error carries the system's
  // description and the directory.
  static Result<DirTreeWatch> open(const std::filesystem::path& dir,
                                   std::vector<std::string> file_names);

  // Blocks until a change, a wake() or the timeout; a signal does not end the wait. The error
  // carries the system's description.
  Result<WatchWake> wait(std::chrono::milliseconds timeout);

  // Makes the current wait, or else the next one, return Woken. Safe from any thread while the
  // watch exists.
  void wake() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrel
