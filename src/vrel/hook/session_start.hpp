// The SessionStart hook: the session becomes an agent and learns who it is.
#pragma once

#include <optional>
#include <string>

#include "common/base/error.hpp"
#include "common/platform/env.hpp"
#include "vrel/hook/hook_input.hpp"

namespace vrel {

// Chooses the agent's identifier: `requested_id` when given, else the one the session cache
// already maps this session to (a resumed, cleared or compacted session keeps its identity),
// else one derived from the name of the session's working directory that no running agent has.
// Joins it for the host process, with the session recorded, appends VREL and LIVE to the file
// CLAUDE_ENV_FILE names (looked up through `env`), and gives the text for the model's context:
// who the agent is, who is online, how many messages wait and the commands to use.
Result<std::string> hook_session_start(const HookInput& input,
                                       const std::optional<std::string>& requested_id,
                                       const EnvLookup& env);

}  // namespace vrel
