// What the person's page shows, read from the home without writing to it: the agents with their
// state and pending count, and the recent messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vrel/error.hpp"
#include "common/spool/spool_history.hpp"

namespace vrel::ui {

struct AgentView {
  std::string id;
  std::string state;  // the info file's state, "unknown" without a valid one
  bool online;        // running, by the same rule as list
  std::int64_t pending;
  std::int64_t last_id;  // the highest row id of its spool: tells a new message apart
};

// Every perch in identifier order. A spool that cannot be read counts 0 pending.
std::vector<AgentView> agent_views(const std::filesystem::path& vrelery);

// [{"id","state","online","pending"}...] as compact JSON.
std::string agents_json(const std::vector<AgentView>& agents);

// The `limit` most recent messages that pass the filter, oldest first, as a compact JSON array
// of log messages; an error when a text is not valid UTF-8.
Result<std::string> recent_messages_json(const std::filesystem::path& vrelery,
                                         const HistoryFilter& filter, std::size_t limit);

}  // namespace vrel::ui
