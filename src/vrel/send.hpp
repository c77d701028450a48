// Sending one message from one agent to another.
#pragma once

#include <string_view>

#include "common/outcomes/outcomes.hpp"
#include "common/base/error.hpp"

namespace vrel {

// Refuses a target without a perch (no_perch) or a blank body (empty_message); otherwise hands the
// trimmed body over directly when the target listens and accepts it, else queues it in the
// target's spool. The status says whether the target was found running (sent) or not (queued).
// An error value means the message was neither handed over nor stored.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body);

}  // namespace vrel
