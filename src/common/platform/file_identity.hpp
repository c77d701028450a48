// Which file a path names right now, so that a process keeping a file open for a long time can
// tell whether the path still leads to the same file (it may have been removed or replaced by
// another process meanwhile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vrel {

struct FileIdentity {
  std::uint64_t device = 0;  // the file system (POSIX st_dev; Windows volume serial number)
  std::uint64_t file = 0;    // the file on it (POSIX st_ino; Windows file index)
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, a final symbolic link not followed; none when nothing is
// there or it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace vrel
