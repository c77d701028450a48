#include "common/vrelery/tracked_summary.hpp"

#include "common/fs/fs.hpp"
#include "common/git/git.hpp"
#include "common/json/strict_json.hpp"
#include "common/types/tracked_info.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

std::optional<TrackedSummary> from_tracked_record(std::string_view id) {
  const auto path = tracked_info_path(id);
  if (!path) return std::nullopt;
  const auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto record = parse_tracked_info(*text);
  if (!record) return std::nullopt;
  return TrackedSummary{std::move(record->last_started), std::move(record->last_machine_name),
                        std::move(record->last_project_name)};
}

// The last project of a perch info file's history: a plain string, or an object's "name".
std::optional<std::string> last_project_of(const nlohmann::json& info) {
  if (!info.is_object()) return std::nullopt;
  const auto history = info.find("project_history");
  if (history == info.end() || !history->is_array() || history->empty()) return std::nullopt;
  const auto& last = history->back();
  std::string candidate;
  if (last.is_string()) {
    candidate = last.get<std::string>();
  } else if (last.is_object()) {
    const auto name = last.find("name");
    if (name == last.end() || !name->is_string()) return std::nullopt;
    candidate = name->get<std::string>();
  }
  if (candidate.empty()) return std::nullopt;
  return candidate;
}

std::optional<TrackedSummary> from_perch_info(std::string_view id) {
  const auto path = perch_info_path(id);
  if (!path) return std::nullopt;
  const auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  const auto info = parse_json_value(*text, {"started", "project_history", "name"});
  if (!info) return std::nullopt;
  TrackedSummary summary;
  if (info->is_object()) {
    const auto started = info->find("started");
    if (started != info->end() && started->is_string()) summary.last_started = started->get<std::string>();
  }
  summary.last_machine = host_name();
  summary.last_project = last_project_of(*info);
  return summary;
}

}  // namespace

std::optional<TrackedSummary> read_tracked_summary(std::string_view id) {
  if (auto summary = from_tracked_record(id)) return summary;
  return from_perch_info(id);
}

}  // namespace vrel
