#include "vrel/list.hpp"

#include <algorithm>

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

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyche) {
  const fs::path vrelery = vrelery_dir();
  ListOutcome outcome;
  auto entries = read_directory(vrelery);
  if (!entries) return outcome;
  // Names compare byte by byte, which for UTF-8 is code point order.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  for (const auto& entry : *entries) {
    // Only a plain directory whose name is exact text is a perch: the spool count below opens
    // (and may create) the spool under the name, which must neither follow a symbolic link nor
    // land under a lossily converted name.
    if (!entry.exact_name || !is_plain_dir(entry.path)) continue;
    const auto info = read_info(entry.path);
    if (!selected(info, live_only, include_psyche)) continue;
    const bool is_live = info && info->state == PerchState::Live;
    const bool is_online = agent_running(entry.path, info);
    if (!is_online && (!info || online_only)) continue;

    const auto pending = spool_pending_count(entry.name, vrelery);
    PerchInfo perch{entry.name,
                    pending ? static_cast<std::uint64_t>(std::max<std::int64_t>(*pending, 0)) : 0,
                    info ? state_text(info->state) : "unknown", is_online, is_live};
    (is_online ? outcome.online : outcome.offline).push_back(std::move(perch));
  }
  return outcome;
}

}  // namespace vrel
