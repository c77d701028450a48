// The JSON object the host writes to a command hook's standard input.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/error.hpp"

namespace vrel {

struct HookInput {
  std::string session_id;       // the host's session; never empty, no control characters
  std::string cwd;              // the session's working directory
  std::string hook_event_name;  // "SessionStart", "UserPromptSubmit", "Stop", "SessionEnd", ...
  std::optional<std::string> transcript_path;
  std::optional<std::string> source;           // SessionStart: startup, resume, clear, compact
  std::optional<bool> stop_hook_active;        // Stop
};

// Reads the object from its JSON text. Keys it does not know are skipped. The error is one line
// saying what is wrong: not JSON, not an object, a required key (session_id, cwd,
// hook_event_name) missing, or a key holding a value of the wrong type.
Result<HookInput> parse_hook_input(std::string_view text);

// Reads the whole stream, at most 1 MiB, and parses it as above.
Result<HookInput> read_hook_input(std::istream& in);

}  // namespace vrel
