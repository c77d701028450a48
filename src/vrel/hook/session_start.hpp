// The SessionStart hook: the session becomes an agent and learns who it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vrel/error.hpp"
#include "common/platform/env.hpp"
#include "vrel/hook/hook_input.hpp"

namespace vrel {

// The mode recorded in info.json for an agent the session hooks joined.
inline constexpr std::string_view kHookMode = "hook";

// Chooses the agent's identifier: `requested_id` when given; else the one the session cache
// maps this session to (a resumed, continued or compacted conversation keeps its name), unless
// another live process holds that agent now; else, for a cleared or compacted conversation, the
// agent the hooks joined for the same host process; else one derived from the name of the
// session's working directory that no running agent has. The host process is CLAUDE_PID (see
// host_process_id). For a new or resumed conversation, messages the agent's hooks took without
// a confirmation are given back first (see hook_claim), and a waiter pid file naming a dead
// process is removed. Joins the agent for the host process, with the session recorded, appends
// VREL and LIVE to the file CLAUDE_ENV_FILE names (looked up through `env`), and gives the text
// for the model's context: who the agent is, who is online, how many messages wait (shown with
// the next prompt) and the commands to use.
Result<std::string> hook_session_start(const HookInput& input,
                                       const std::optional<std::string>& requested_id,
                                       const EnvLookup& env);

}  // namespace vrel
