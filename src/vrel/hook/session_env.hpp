// The host's session environment file: the file named by CLAUDE_ENV_FILE while a SessionStart
// hook runs. Each `export NAME=value` line appended to it becomes an environment variable of the
// session's later shell commands, which read it with a POSIX shell.
#pragma once

#include <string>
#include <string_view>

#include "vrel/error.hpp"
#include "common/platform/env.hpp"

namespace vrel {

// "export NAME=VALUE" and a line feed, the value quoted so that the shell reads it back
// unchanged. Refuses a name that is not a shell variable name (a letter or "_", then letters,
// digits and "_") and a value holding a NUL or a line break, which no line can carry.
Result<std::string> export_line(std::string_view name, std::string_view value);

// Appends `export VREL=<id>` and `export LIVE=<1 when live, else 0>` to the file that
// CLAUDE_ENV_FILE (looked up through `env`) names. Nothing happens when the variable is unset or
// empty; a value that is not valid Unicode or a file that cannot be written is the error.
Status export_agent_env(const EnvLookup& env, std::string_view id, bool live);

}  // namespace vrel
