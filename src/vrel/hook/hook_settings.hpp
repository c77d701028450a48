// The host's settings document and the hooks this command registers in it.
//
// The host reads hooks from the "hooks" object of its settings.json: one key per event, each an
// array of matcher groups, each group holding a "hooks" array of handlers such as
// {"type": "command", "command": "...", "timeout": 30}. The documents keep the order of their
// keys, so that a merged file differs from the user's own only where hooks were added.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vrel/error.hpp"

namespace vrel {

struct HookRegistration {
  std::string_view event;       // the host's event name
  std::string_view subcommand;  // the word after "vrel hook"
  int timeout_seconds;          // how long the host lets the command run
  bool wakes_session;           // run in the background; exit 2 wakes the idle session
};

// The four hooks: SessionStart, UserPromptSubmit, Stop (in the background) and SessionEnd.
std::span<const HookRegistration> hook_registrations();

// The shell command that runs `vrel hook SUBCOMMAND` with this executable: its path quoted for
// the POSIX shell the host runs hooks in (on Windows Git Bash, with "/" for "\").
std::string hook_command(const std::filesystem::path& vrel_executable, std::string_view subcommand);

// True when the command runs `hook SUBCOMMAND` of a program named vrel (or vrel.exe), wherever
// it lies: such a handler was written by this command, perhaps for an older path.
bool is_own_hook_command(std::string_view command, std::string_view subcommand);

// {"hooks": {EVENT: [{"hooks": [HANDLER]}], ...}} for every registration.
nlohmann::ordered_json hooks_to_add(const std::filesystem::path& vrel_executable);

// The settings with the additions merged in. For each event, the first handler of ours (see
// is_own_hook_command) is replaced by the new one and further ones of ours are dropped; when the
// event has none, a new matcher group is appended. Everything else stays as it was. The error
// says which part of the settings does not have the documented shape (the settings not an
// object, "hooks" not an object, an event not an array).
Result<nlohmann::ordered_json> merge_hooks(nlohmann::ordered_json settings,
                                           const nlohmann::ordered_json& additions);

}  // namespace vrel
