// An agent goes offline without being ended.
#pragma once

#include <string>
#include <string_view>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

// Removes the agent's ready and .idle-ready markers and its registry row; keeps info.json, the
// inbox and the spool, so messages sent meanwhile wait for the agent's return. The error "no
// perch for ID: run vrel join" when the agent has no perch; failures to remove are ignored.
Result<LeaveOutcome> leave_result(std::string_view id);

// "no perch for ID: run vrel join", the identifier escaped for a message.
std::string no_perch_message(std::string_view id);

}  // namespace vrel
