// Sending one message to every agent present.
#pragma once

#include <string_view>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

// Sends the body to every perch of the home except the sender's, in identifier order, each
// exactly as send_result would (handed over directly when the target listens, else queued; a
// blank body gives every target empty_message). A target whose message was neither handed over
// nor stored is marked "failed" with its error, and the others still get theirs. The error value
// is for a sender that is not a valid agent identifier: then nothing is sent.
Result<BroadcastOutcome> broadcast_result(std::string_view sender, std::string_view body);

// Whether some target got neither delivery nor storage.
bool broadcast_failed(const BroadcastOutcome& outcome);

}  // namespace vrel
