#include "common/types/info_json.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/json/record_fields.hpp"
#include "common/json/strict_json.hpp"
#include "common/types/history_json.hpp"

namespace vrel {

namespace {

struct StateName {
  PerchState state;
  std::string_view json_name;
  std::string_view display;
};

constexpr std::array<StateName, 7> kStates{{
    {PerchState::Listener, "listener", "Listener"},
    {PerchState::Capsule, "capsule", "Capsule"},
    {PerchState::Live, "live", "Live"},
    {PerchState::Psyche, "psyche", "Psyche"},
    {PerchState::Spine, "spine", "Spine"},
    {PerchState::Touch, "touch", "Touch"},
    {PerchState::Working, "working", "Working"},
}};

// The keys of the record in their declared order; the array form lists the values in this order.
constexpr std::array<std::string_view, 11> kKeys{
    "vrel_id", "started",  "mode",     "pid", "session_id",      "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history",
};

using Fields = std::array<const nlohmann::json*, kKeys.size()>;

std::optional<Fields> fields_of(const nlohmann::json& document) {
  Fields fields{};
  if (document.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i] = find_field(document, kKeys[i]);
    return fields;
  }
  if (document.is_array()) {
    // Only the last value, the project history, may be left out.
    const std::size_t count = document.size();
    if (count != kKeys.size() && count != kKeys.size() - 1) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) fields[i] = &document[i];
    return fields;
  }
  return std::nullopt;
}

PidValue read_pid(FieldReader& reader, const nlohmann::json* value) {
  if (value != nullptr) {
    // The number form is tried first; a string is kept as written even when it holds digits.
    if (auto number = json_to_u32(*value)) return *number;
    if (value->is_string()) return value->get<std::string>();
  }
  reader.fail();
  return std::uint32_t{0};
}

PerchState read_state(FieldReader& reader, const nlohmann::json* value) {
  if (value != nullptr && value->is_string()) {
    if (auto state = parse_perch_state(value->get_ref<const std::string&>())) return *state;
  }
  reader.fail();
  return PerchState::Listener;
}

}  // namespace

std::string_view display_name(PerchState state) {
  for (const StateName& entry : kStates) {
    if (entry.state == state) return entry.display;
  }
  return {};
}

std::string state_text(PerchState state) {
  std::string text(display_name(state));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<PerchState> parse_perch_state(std::string_view json_name) {
  for (const StateName& entry : kStates) {
    if (entry.json_name == json_name) return entry.state;
  }
  return std::nullopt;
}

std::optional<ProjectHistoryEntry> project_history_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader reader;
  ProjectHistoryEntry entry{
      .name = reader.text(find_field(value, "name")),
      .branch = reader.text(find_field(value, "branch")),
      .first_seen = reader.text(find_field(value, "first_seen")),
      .last_seen = reader.text(find_field(value, "last_seen")),
  };
  if (!reader.ok()) return std::nullopt;
  return entry;
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
  // The record's keys and those of its history entries; values under any other key are skipped.
  auto document = parse_json_record(
      text, {"vrel_id", "started", "mode", "pid", "session_id", "state", "parent_pid", "parent_id",
             "agent_id", "cwd", "project_history", "name", "branch", "first_seen", "last_seen"});
  if (!document) return std::nullopt;
  auto fields = fields_of(*document);
  if (!fields) return std::nullopt;
  const Fields& f = *fields;

  FieldReader reader;
  InfoJson info{
      .vrel_id = reader.text(f[0]),
      .started = reader.text(f[1]),
      .mode = reader.text(f[2]),
      .pid = read_pid(reader, f[3]),
      .session_id = reader.text(f[4]),
      .state = read_state(reader, f[5]),
      .parent_pid = reader.optional_u32(f[6]),
      .parent_id = reader.optional_text(f[7]),
      .agent_id = reader.optional_text(f[8]),
      .cwd = reader.optional_text(f[9]),
      .project_history = reader.list(f[10], project_history_entry),
  };
  if (!reader.ok()) return std::nullopt;
  return info;
}

std::string info_json_text(const InfoJson& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vrel_id"] = info.vrel_id;
  j["started"] = info.started;
  j["mode"] = info.mode;
  if (const auto pid = numeric_pid(info)) {
    j["pid"] = *pid;
  } else {
    j["pid"] = std::get<std::string>(info.pid);
  }
  j["session_id"] = info.session_id;
  j["state"] = state_text(info.state);
  if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
  if (info.parent_id) j["parent_id"] = *info.parent_id;
  if (info.agent_id) j["agent_id"] = *info.agent_id;
  if (info.cwd) j["cwd"] = *info.cwd;
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  for (const auto& entry : info.project_history) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["name"] = entry.name;
    e["branch"] = entry.branch;
    e["first_seen"] = entry.first_seen;
    e["last_seen"] = entry.last_seen;
    history.push_back(std::move(e));
  }
  j["project_history"] = std::move(history);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

std::optional<InfoJson> read_info(const std::filesystem::path& perch) {
  auto text = read_text_file(perch / kInfoFile);
  if (!text) return std::nullopt;
  return parse_info_json(*text);
}

std::optional<std::uint32_t> numeric_pid(const InfoJson& info) {
  if (const auto* number = std::get_if<std::uint32_t>(&info.pid)) return *number;
  return std::nullopt;
}

std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& perch) {
  auto info = read_info(perch);
  if (!info) return std::nullopt;
  return numeric_pid(*info);
}

std::optional<std::uint32_t> read_info_parent_pid(const std::filesystem::path& perch) {
  auto info = read_info(perch);
  if (!info) return std::nullopt;
  return info->parent_pid;
}

}  // namespace vrel
