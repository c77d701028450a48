// Reading the messages queued for an agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "common/base/error.hpp"
#include "common/outcomes/outcomes.hpp"

namespace vrel {

struct InboxRequest {
  std::string id;
  bool peek = false;                         // read without marking and without the marker
  std::optional<std::size_t> limit;          // at most this many; the rest stay pending
  std::optional<std::chrono::milliseconds> wait;  // block this long while nothing is pending
  std::stop_token stop;                      // ends a wait early (Ctrl-C, a cancelled call)
};

// The agent's pending messages in the order they were queued, taken from its spool and marked
// delivered (see spool_take: no message goes to two readers, none is lost, and old rows are
// tidied away), or only looked at with `peek`. With `wait`, an empty inbox blocks until a
// message arrives or the time passes (then no messages). Errors: "no perch for ID: run vrel
// join"; a spool that cannot be read (its SQLite message and path), with nothing marked; a
// stop requested while waiting, or before reading ("interrupted while waiting for mail; no
// message was taken").
Result<InboxOutcome> inbox_result(const InboxRequest& request);

}  // namespace vrel
