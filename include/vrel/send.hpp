// Sending one message from one agent to another.
#pragma once

#include <string>
#include <string_view>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

// Refuses a target without a perch (no_perch) or a blank body (empty_message); otherwise hands the
// trimmed body over directly when the target listens and accepts it, else queues it in the
// target's spool. The status says whether the target was found running (sent) or not (queued).
// An error value means the message was neither handed over nor stored.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body);

// What send_result decides before it delivers anything.
struct SendDecision {
  SendStatus status;  // NoPerch, EmptyMessage: nothing to deliver; Sent: the target was found
                      // running; Queued: it was not
  std::string body;   // the trimmed body to deliver (empty unless Sent or Queued)
};

// The checks and the decision of send_result, touching nothing but what the running test reads.
// The errors are send_result's for identifiers it refuses.
Result<SendDecision> decide_send(std::string_view target, std::string_view sender,
                                 std::string_view body);

// Delivers a body as send_result does: handed over directly when the target listens and accepts
// it, else queued in the target's spool. An error means it was neither handed over nor stored.
Status deliver_message(std::string_view target, std::string_view sender, std::string_view body);

}  // namespace vrel
