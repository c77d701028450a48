// The SessionEnd hook: the session's agent goes offline; its mail waits for a return.
#pragma once

#include "common/base/error.hpp"
#include "vrel/hook/hook_input.hpp"

namespace vrel {

// Leaves the agent the session cache maps the session to (see leave_result: the spool stays)
// and removes the session's cache line. A session without an agent is success: nothing to end.
Status hook_session_end(const HookInput& input);

}  // namespace vrel
