#include "vrel/ui/ui_state.hpp"

#include <nlohmann/json.hpp>

#include "common/fs/fs.hpp"
#include "vrel/outcomes.hpp"
#include "common/spool/spool.hpp"
#include "common/types/info_json.hpp"
#include "vrel/liveness.hpp"
#include "vrel/log.hpp"

namespace vrel::ui {

std::vector<AgentView> agent_views(const std::filesystem::path& vrelery) {
  std::vector<AgentView> agents;
  const std::int64_t now = unix_now();
  for (auto& id : perch_names(vrelery)) {
    const fs::path perch = vrelery / path_from_utf8(id);
    const auto info = read_info(perch);
    const auto summary = spool_summary(vrelery, id, now);
    const SpoolSummary counts =
        summary && *summary ? **summary : SpoolSummary{0, 0};
    agents.push_back(AgentView{std::move(id), info ? state_text(info->state) : "unknown",
                               agent_running(perch, info), counts.pending, counts.last_id});
  }
  return agents;
}

std::string agents_json(const std::vector<AgentView>& agents) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& agent : agents) {
    nlohmann::ordered_json entry;
    entry["id"] = agent.id;
    entry["state"] = agent.state;
    entry["online"] = agent.online;
    entry["pending"] = agent.pending;
    list.push_back(std::move(entry));
  }
  // Identifiers come from directory names that converted exactly, so they are valid UTF-8.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> recent_messages_json(const std::filesystem::path& vrelery,
                                         const HistoryFilter& filter, std::size_t limit) {
  std::string out = "[";
  std::optional<Error> failure;
  HistoryReader reader(vrelery, filter);
  reader.read(
      [&](const HistoryMessage& message) {
        auto text = to_json(log_message(message));
        if (!text) {
          failure = text.error();
          return false;
        }
        if (out.size() > 1) out += ',';
        out += *text;
        return true;
      },
      limit);
  if (failure) return std::unexpected(*failure);
  return out + "]";
}

}  // namespace vrel::ui
