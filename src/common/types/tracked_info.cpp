#include "common/types/tracked_info.hpp"

#include <nlohmann/json.hpp>

#include "common/json/record_fields.hpp"
#include "common/json/strict_json.hpp"
#include "common/types/history_json.hpp"

namespace vrel {

std::optional<MachineHistoryEntry> machine_history_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader reader;
  MachineHistoryEntry entry{
      .name = reader.text(find_field(value, "name")),
      .first_seen = reader.text(find_field(value, "first_seen")),
      .last_seen = reader.text(find_field(value, "last_seen")),
  };
  if (!reader.ok()) return std::nullopt;
  return entry;
}

std::optional<TrackedAgentInfo> parse_tracked_info(std::string_view text) {
  // The record's keys and those of its history entries; values under any other key are skipped.
  auto document = parse_json_record(
      text, {"agent_id", "last_started", "last_machine_name", "last_project_name",
             "machine_history", "project_history", "name", "branch", "first_seen", "last_seen"});
  // Only the object form: a repeated key has turned the object into a discarded value.
  if (!document || !document->is_object()) return std::nullopt;
  const nlohmann::json& d = *document;

  FieldReader reader;
  TrackedAgentInfo info{
      .agent_id = reader.text(find_field(d, "agent_id")),
      .last_started = reader.text(find_field(d, "last_started")),
      .last_machine_name = reader.text(find_field(d, "last_machine_name")),
      .last_project_name = reader.optional_text(find_field(d, "last_project_name")),
      .machine_history = reader.list(find_field(d, "machine_history"), machine_history_entry),
      .project_history = reader.list(find_field(d, "project_history"), project_history_entry),
  };
  if (!reader.ok()) return std::nullopt;
  return info;
}

}  // namespace vrel
