// Ringing another agent: sending it a message and waiting for its answer.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

inline constexpr std::chrono::milliseconds kDefaultRingTimeout{120'000};

struct RingRequest {
  std::string target;
  std::string sender;  // the agent whose spool the reply arrives in
  std::string body;
  std::chrono::milliseconds timeout = kDefaultRingTimeout;  // how long to wait for the reply
  std::stop_token stop;  // ends the wait early (Ctrl-C, a cancelled request)
};

// Sends the body as send_result would, then waits for the answer. A target without a perch or a
// blank body gives no_perch or empty_message, and a target not running gets the message queued
// (queued); none of them waits, and the reply is absent. A running target gets the message, and
// the ring then waits on the sender's spool for the first message from the target that arrived
// after the send: that one message alone is taken (marked delivered; every other pending message
// stays) and its body is the reply (sent_and_replied). A reply is nothing but a message the
// target sends back to the sender.
//
// Errors: send_result's own; "ring needs a perch for SENDER to receive the reply: run vrel join"
// (checked before anything is sent, as are an empty sender and a sender ringing itself, whose
// own message would be taken as the reply); "no reply from TARGET within N s (the message was
// delivered)"; "TARGET stopped before replying (the message was delivered)" as soon as the
// target no longer runs (its ready marker is gone, or the processes its info file records are;
// looked at a few times a second), "(... was queued)" when the message still waits in its spool;
// a stop requested while waiting, with nothing taken; a spool that cannot be read.
Result<RingOutcome> ring_result(const RingRequest& request);

// "no reply from TARGET within N s (the message was delivered)", N in seconds as "120" or "1.5".
std::string no_reply_message(std::string_view target, std::chrono::milliseconds timeout);

}  // namespace vrel
