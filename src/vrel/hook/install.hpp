// `vrel hook install`: registers the hooks in the host's settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vrel/error.hpp"
#include "common/platform/env.hpp"

namespace vrel {

enum class SettingsScope { Project, User };

// The settings file: DIR/.claude/settings.json for the project in `project_dir`, or
// HOME/.claude/settings.json for the user (USERPROFILE on Windows, looked up through `env`).
// The error says the home variable is unset, empty or not Unicode.
Result<std::filesystem::path> settings_path(SettingsScope scope, const std::filesystem::path& project_dir,
                                            const EnvLookup& env);

struct HookInstallOutcome {
  std::filesystem::path settings_path;
  bool changed = false;                             // false: every hook was there already
  std::optional<std::filesystem::path> backup_path;  // the previous file, when there was one
};

// Merges the hooks for `vrel_executable` into the settings file (see merge_hooks), creating the
// file and its directory when missing. When the content changes, the previous file is first
// copied to "<file>.bak", then the new content replaces the file atomically (a symbolic link is
// followed, so its target is replaced, not the link). A file that is not UTF-8 JSON of the
// expected shape is left untouched and the error names it.
Result<HookInstallOutcome> install_hooks(const std::filesystem::path& settings_file,
                                         const std::filesystem::path& vrel_executable);

// The outcome as one line of JSON: {"settings_path":...,"changed":...,"backup_path":...|null}.
std::string install_outcome_json(const HookInstallOutcome& outcome);

}  // namespace vrel
