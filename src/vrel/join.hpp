// An agent comes to exist: its perch, info file, ready marker and spool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.hpp"
#include "common/outcomes/outcomes.hpp"
#include "common/types/info_json.hpp"

namespace vrel {

struct JoinRequest {
  std::string id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> pid;  // none: the process that called us (our parent)
  std::string session;               // "" for none
  std::string mode = "cli";
  bool force = false;  // take over an identifier whose recorded process is another live one
};

// Empty when `id` can name a new agent: a valid agent identifier (non-empty, not "." or "..",
// no slash, backslash or colon) that also holds no control character and no white space at its
// start or end, since identifiers end up in frames, cache lines and JSON. Otherwise the error
// names the rule that was broken.
Status check_new_agent_id(std::string_view id);

// Creates every directory of the home layout and the perch with its inbox directory, writes
// info.json (through a temporary file and a rename), clears a leftover poison marker, creates
// the ready marker and the spool, and with a session puts SESSION TAB ID into the session cache.
// Joining again with the same pid rewrites the info file and succeeds. Errors, with nothing
// written: an identifier that check_new_agent_id refuses, a session holding a tab or line
// break, and an identifier whose recorded pid is another live process ("agent ID is already
// running as pid N") unless `force`. Later failures (the disk, the spool) are errors too.
Result<JoinOutcome> join_result(const JoinRequest& request);

}  // namespace vrel
