// File-system primitives with the exact semantics the operations rely on.
//
// Paths are std::filesystem::path; texts are UTF-8. Every function reports failure as a value
// (or false/nullopt where that is the documented meaning) and never throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/path_text.hpp"
#include "vrel/error.hpp"

namespace vrel {

namespace fs = std::filesystem;

// True when the path's metadata can be read, links followed; false on any error.
bool path_exists(const fs::path& path);

// True when the metadata can be read (links followed) and names a directory.
bool is_dir(const fs::path& path);

// True when the path itself is a directory: a symbolic link to one (on Windows any reparse
// point) is not. Only such a directory is a perch that operations write in or remove.
bool is_plain_dir(const fs::path& path);

// Creates every missing component. Success when the directory exists already, also when
// another process made it meanwhile. The error carries the system's description.
Status make_dirs(const fs::path& path);

// Creates the directories of `relative` below `base`, one component at a time and never
// through a link: a component that is missing is created and one that is a plain directory is
// entered. True when the whole path is a plain directory now; false when a symbolic link (on
// Windows any reparse point) is in the way, which is left as it is with nothing created below
// it. A file or anything else in the way, and a directory that cannot be made, is the error.
// `base` is taken as it is.
Result<bool> make_dirs_below(const fs::path& base, const fs::path& relative);

struct DirEntry {
  fs::path path;     // the directory's path joined with the entry's name
  std::string name;  // the entry's name as text, lossily converted
  bool exact_name;   // the name converted without replacement characters
};

// The entries in the order the system reports them, without "." and "..". An entry that cannot
// be read is skipped; failure to open the directory is the error.
Result<std::vector<DirEntry>> read_directory(const fs::path& dir);

// The same entries' names alone, for a caller that keeps many of them: a full path per entry
// costs several times its name. A name that does not convert exactly to text is left out, as
// nothing can be opened under its converted form.
Result<std::vector<std::string>> read_directory_names(const fs::path& dir);

// The text after the last "." of the last component; none when the component has no ".", or
// when its only "." is its first character. Compared by callers exactly (case-sensitive).
std::optional<std::string> extension_of(const fs::path& path);

// The largest file read_text_file reads: far above any info file, pid file or session cache.
inline constexpr std::size_t kMaxSmallFileBytes = std::size_t{1} << 20;

// The whole content of a small regular file, which must be valid UTF-8. A missing file, a read
// error, invalid UTF-8, anything but a regular file (a FIFO or a device is never waited on) and a
// file over kMaxSmallFileBytes are all errors.
Result<std::string> read_text_file(const fs::path& path);

// Creates the file or truncates it, then writes all bytes. A link at the path is followed.
Status write_file(const fs::path& path, std::string_view bytes);

// Creates an empty marker file or truncates an existing one, never through a symbolic link: a
// link, a directory or a special file at the path is an error and stays as it is.
Status write_marker(const fs::path& path);
// Creates the file when missing, then writes all bytes after its present end; a link to a
// regular file is followed. Never waits: a FIFO, a device or a directory at the path is an error
// and gets nothing.
Status append_file(const fs::path& path, std::string_view bytes);

// Writes the bytes to a new temporary file in the same directory and renames it over `path`, so
// a reader sees either the old or the new content, never a partial one. A link at `path` is
// replaced, not followed, and the temporary file is created only where nothing was.
Status replace_file(const fs::path& path, std::string_view bytes);

// Removes one file (not a directory).
Status remove_file(const fs::path& path);

// Removes a directory with everything below it; links below it are removed, never followed.
// Anything that is not a plain directory (a file, a symbolic link) is an error and is left alone.
Status remove_tree(const fs::path& path);

}  // namespace vrel
