// An agent comes to exist: its perch, info file, ready marker and spool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"
#include "vrel/perch_state.hpp"

namespace vrel {

struct JoinRequest {
  std::string id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> pid;  // none: the process that called us (our parent)
  std::string session;               // "" for none
  std::string mode = "cli";
  bool force = false;  // take over an identifier whose recorded process is another live one
};

// Creates every missing directory of the home layout and the perch with its inbox directory,
// never through a symbolic link (a vrelery directory or a perch that is one is an error), writes
// info.json (through a temporary file and a rename), clears a leftover poison marker, creates the
// spool and the ready marker (never through a link, never waiting on a FIFO), and with a session
// puts SESSION TAB ID into the session cache. Joins of one identifier take turns on a lock file
// in the perch, so that of several at once exactly one takes it. Joining again with the same pid
// rewrites the info file and succeeds. Errors, with nothing written: an identifier that
// check_new_agent_id refuses, a session holding a tab or line break, and an identifier held by
// another live process ("agent ID is already running as pid N": its ready marker is there and its
// recorded pid is another live process; after `leave` the name is free) unless `force`. Later
// failures (the disk, the spool) are errors too.
Result<JoinOutcome> join_result(const JoinRequest& request);

}  // namespace vrel
