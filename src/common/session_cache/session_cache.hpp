// The session cache "vrelery/.session-cache": which agent each host session belongs to, one line
// per session, SESSION + TAB + agent identifier.
//
// Every read-modify-write of the file holds an exclusive lock on the side file
// ".session-cache.lock" beside it, so two commands that change the cache at once (a join here, a
// stop there) never lose each other's update. The file is rewritten through a temporary file and
// a rename, so a reader without the lock sees the old or the new text, never a part; a rewrite
// that would change nothing is skipped. Lines are written with a line feed alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/error.hpp"

namespace vrel {

// How long a change waits for another command's change to finish.
inline constexpr std::chrono::milliseconds kSessionCacheLockTimeout{5000};

// Adds the line `session` TAB `id`, replacing every line that belongs to `session` (a line that
// starts with `session` followed by a tab). Creates the file when missing. The error is the
// lock's or the file system's; a session text holding a tab or a line break is refused.
Status put_session_cache_line(std::string_view session, std::string_view id);

// Removes the lines that end with a tab followed by `id` (a plain suffix test). A missing or
// unreadable file is left as it is (success); for a missing one not even the lock file is made.
Status drop_session_cache_lines(std::string_view id);

// The identifier on `session`'s line, read without the lock (the file is only ever replaced
// whole): none when the file or the line is missing. A file that exists but cannot be read (not a
// regular file, too large, not UTF-8) is the error.
Result<std::optional<std::string>> session_cache_agent(std::string_view session);

// Removes the line that belongs to `session`, as put_session_cache_line wrote it. A missing file
// is left as it is (success).
Status drop_session_cache_session(std::string_view session);

// Removes the whole file (a missing file is success). The lock file stays: removing it could
// let two commands hold "the" lock on two different files.
Status remove_session_cache();

}  // namespace vrel
