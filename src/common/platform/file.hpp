// The file operations that need the operating system itself: what a path names without following
// a symbolic link, reading a small file without ever blocking on a special one, creating an
// empty marker file or a new file without writing through a link, appending to a regular file
// without blocking on a special one, and removing a tree without following a link.
//
// The home directory is shared with other programs, so any entry in it may be a symbolic link, a
// FIFO or a device instead of what its name promises. These calls never follow a link where that
// could change something outside the home, and never wait on a FIFO or a device.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vrel/error.hpp"

namespace vrel {

enum class FileKind { Missing, Regular, Directory, Link, Other };

// What the path itself names. A symbolic link (on Windows any reparse point, junctions included)
// is Link and is not followed; a FIFO, socket or device is Other. Missing on any error.
FileKind file_kind_no_follow(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes` bytes; a link to one is followed.
// The file is opened without blocking and its type checked on the open handle: a FIFO, a device,
// a directory and a file larger than `max_bytes` are errors, as are a missing file and a failed
// read.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates an empty file, or truncates an existing regular file to zero bytes, without following a
// symbolic link at the path and without blocking. A link, a directory or a special file there is
// an error and is left as it is.
Status write_empty_file_no_follow(const std::filesystem::path& path);

// Creates a new file holding the bytes. Anything already at the path, a symbolic link (even one
// that leads nowhere) included, makes it fail and stays as it is: nothing is written through a
// link. A write that fails removes the file it created. For the temporary file of a
// replacement, which is then renamed over the target.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Appends the bytes to a regular file, creating it when missing; a link to one is followed (for a
// file that another program names, outside the home). Opened without blocking, and written only
// when the open handle is a regular file: a FIFO, a device or a directory is an error and gets
// nothing.
Status append_to_regular_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the directory and everything in it. A link inside it (a symbolic link, and on Windows
// any reparse point such as a junction) is removed itself; what it leads to is never entered.
// Read-only files inside are removed too. The caller checks that `dir` itself is no link.
Status remove_tree_no_follow(const std::filesystem::path& dir);

}  // namespace vrel
