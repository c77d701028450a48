// Where the home directory is, and the path of everything that lies in it.
//
// Nothing is cached: every call reads the environment again, tests the disk again and creates
// the directories it is responsible for when they are missing. A directory that cannot be
// created, or a missing home variable, is fatal (FatalError).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/base/layout_names.hpp"
#include "common/platform/env.hpp"
#include "vrel/error.hpp"

namespace vrel {

namespace fs = std::filesystem;

// Non-empty, neither "." nor "..", and without "/", "\" or ":": usable as one path component.
// Every existing perch is read and stopped under this rule alone.
bool is_valid_agent_id(std::string_view id);

// The same rule with the error to give when it is broken: 'invalid agent identifier "ID": ...'.
Status check_agent_id(std::string_view id);

// The rule for a name that becomes an agent now (join, a hook's name, a message's sender), on
// top of is_valid_agent_id. It must be valid UTF-8, hold no control character (C0, DEL, C1: it
// ends up in frames, cache lines and one-line messages), no invisible or formatting character
// (zero-width space, direction overrides, ...: it must look like what it is), no white space at
// its start or end, and must not begin with "." (the home's own entries, such as ".registry" and
// ".session-cache", do) or "-" (it would read as an option). The error names the rule that was
// broken, with the identifier escaped.
Status check_new_agent_id(std::string_view id);

// A sender identifier as a message carries it: empty, or an identifier that check_new_agent_id
// accepts, so that it cannot end the reply line of a direct delivery early, forge another header
// or pass for another agent.
bool is_valid_sender_id(std::string_view id);

// The Windows rule: LOCALAPPDATA/zut, else USERPROFILE/AppData/Local/zut. Creates nothing.
fs::path default_home_windows(const EnvLookup& env);
// The POSIX rule: XDG_DATA_HOME/zut, else HOME/.local/share/zut. Creates nothing.
fs::path default_home_posix(const EnvLookup& env);

// The per-user default home of this platform. Creates nothing.
fs::path default_home_dir();

// ZUT_HOME when set and not empty, else the default home; created when missing.
fs::path home_dir();

fs::path vrelery_dir();                               // <home>/vrelery, created
std::optional<fs::path> perch_dir(std::string_view id);  // <home>/vrelery/<id>, not created
std::optional<fs::path> ready_path(std::string_view id);
std::optional<fs::path> perch_info_path(std::string_view id);
fs::path session_cache_path();                        // <home>/vrelery/.session-cache
fs::path psyche_dir();                                // <home>/psyches/tracked, created
std::optional<fs::path> tracked_agent_dir(std::string_view id);
std::optional<fs::path> tracked_info_path(std::string_view id);
fs::path seed_dir();                                  // <home>/psyches/tracked/seed, not created
fs::path status_dir();                                // <home>/status, created

}  // namespace vrel
