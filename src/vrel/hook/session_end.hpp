// The SessionEnd hook: the session's agent goes offline; its mail waits for a return.
#pragma once

#include "vrel/error.hpp"
#include "vrel/hook/hook_input.hpp"

namespace vrel {

// Gives back the messages the agent's hooks took that no later hook event confirmed (pending
// again: the model never had them), removes a waiter pid file naming a dead process, and leaves
// the agent the session cache maps the session to (see leave_result: the spool stays). The
// session's cache line stays, so that the conversation keeps its name when it is resumed. A
// session without an agent is success: nothing to end.
Status hook_session_end(const HookInput& input);

}  // namespace vrel
