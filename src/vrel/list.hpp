// Listing the agents present, online and offline, with state and pending message count.
#pragma once

#include "common/outcomes/outcomes.hpp"

namespace vrel {

// Never fails: whatever cannot be read leaves an agent out or gives a default value.
// Agents in state spine, touch or working are never listed; psyche only with `include_psyche`;
// with `live_only` only agents whose info file says live; with `online_only` no offline list.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

}  // namespace vrel
