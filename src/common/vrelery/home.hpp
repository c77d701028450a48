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

namespace vrel {

namespace fs = std::filesystem;

// Non-empty, neither "." nor "..", and without "/", "\" or ":": usable as one path component.
bool is_valid_agent_id(std::string_view id);

// A sender identifier as a message carries it: empty, or valid UTF-8 that is a valid agent
// identifier without control characters (C0, DEL, C1), so that it cannot end the reply line of
// a direct delivery early or forge another header.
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
