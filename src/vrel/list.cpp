#include "vrel/list.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/fs/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/liveness.hpp"

namespace vrel {
namespace {

bool selected(const std::optional<InfoJson>& info, bool live_only, bool include_psyche) {
  if (info) {
    switch (info->state) {
      case PerchState::Psyche:
        if (!include_psyche) return false;
        break;
      case PerchState::Spine:
      case PerchState::Touch:
      case PerchState::Working:
        return false;
      default:
        break;
    }
  }
  return !live_only || (info && info->state == PerchState::Live);
}

// What an offline agent's record needs beside its name, kept until the online ones are out.
struct OfflineAgent {
  std::uint32_t name_index;
  std::uint64_t pending;
  std::optional<PerchState> state;
  bool is_live;
};

std::uint64_t pending_of(std::string_view id, const fs::path& vrelery) {
  const auto pending = spool_pending_count(id, vrelery);
  return pending ? static_cast<std::uint64_t>(std::max<std::int64_t>(*pending, 0)) : 0;
}

PerchInfo perch_info(std::string id, std::uint64_t pending, const std::optional<PerchState>& state,
                     bool online, bool is_live) {
  return PerchInfo{std::move(id), pending, state ? state_text(*state) : "unknown", online,
                   is_live};
}

}  // namespace

void list_each(bool online_only, bool live_only, bool include_psyche,
               const std::function<void(PerchInfo&&)>& visit) {
  const fs::path vrelery = vrelery_dir();
  auto names = read_directory_names(vrelery);
  if (!names) return;
  // Names compare byte by byte, which for UTF-8 is code point order.
  std::sort(names->begin(), names->end());

  std::vector<OfflineAgent> offline;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    const fs::path perch = vrelery / path_from_utf8(name);
    // Only a plain directory is a perch: the spool count below opens (and may create) the spool
    // in it, which must not follow a symbolic link.
    if (!is_plain_dir(perch)) continue;
    const auto info = read_info(perch);
    if (!selected(info, live_only, include_psyche)) continue;
    const bool is_live = info && info->state == PerchState::Live;
    const bool is_online = agent_running(perch, info);
    if (!is_online && (!info || online_only)) continue;

    const std::uint64_t pending = pending_of(name, vrelery);
    const auto state = info ? std::optional(info->state) : std::nullopt;
    if (is_online) {
      visit(perch_info(name, pending, state, true, is_live));
    } else {
      offline.push_back(OfflineAgent{static_cast<std::uint32_t>(i), pending, state, is_live});
    }
  }
  for (const auto& agent : offline) {
    visit(perch_info((*names)[agent.name_index], agent.pending, agent.state, false,
                     agent.is_live));
  }
}

OnlineAgents first_online_agents(std::size_t at_most, std::string_view except) {
  OnlineAgents found;
  const fs::path vrelery = vrelery_dir();
  auto names = read_directory_names(vrelery);
  if (!names) return found;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (name == except) continue;
    const fs::path perch = vrelery / path_from_utf8(name);
    if (!is_plain_dir(perch)) continue;
    const auto info = read_info(perch);
    if (!selected(info, false, false) || !agent_running(perch, info)) continue;
    if (found.ids.size() == at_most) {
      found.more = true;
      break;
    }
    found.ids.push_back(name);
  }
  return found;
}

ListOutcome list_result(bool online_only, bool live_only, bool include_psyche) {
  ListOutcome outcome;
  list_each(online_only, live_only, include_psyche, [&](PerchInfo&& perch) {
    (perch.online ? outcome.online : outcome.offline).push_back(std::move(perch));
  });
  return outcome;
}

}  // namespace vrel
