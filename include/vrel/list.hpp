// Listing the agents present, online and offline, with state and pending message count.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/outcomes.hpp"

namespace vrel {

// Never fails: whatever cannot be read leaves an agent out or gives a default value.
// Agents in state spine, touch or working are never listed; psyche only with `include_psyche`;
// with `live_only` only agents whose info file says live; with `online_only` no offline list.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

// The same agents handed to `visit` one at a time, online ones first, each group in name order.
// Only the names and a few bytes per offline agent are kept meanwhile, so a caller that writes
// each record out as it comes uses memory flat in the number of perches.
void list_each(bool online_only, bool live_only, bool include_psyche,
               const std::function<void(PerchInfo&&)>& visit);

// The first `at_most` agents (in name order) that list_result(true, false, false) shows online,
// leaving out `except`, without counting anyone's messages: for a caller that wants a few names.
// `more` tells whether further agents are online. Stops looking once it knows, so its cost does
// not grow with the number of agents online.
struct OnlineAgents {
  std::vector<std::string> ids;
  bool more = false;
};
OnlineAgents first_online_agents(std::size_t at_most, std::string_view except);

}  // namespace vrel
