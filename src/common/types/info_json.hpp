// The agent info file `info.json` in a perch directory, and its three readers.
//
// The file is written when an agent joins (info_json_text) and read everywhere else. Readers never
// report errors: a missing, unreadable, non-UTF-8 or invalid file gives no value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vrel/perch_state.hpp"

namespace vrel {

// A pid is either a number 0..4294967295 or any JSON string, kept as written.
using PidValue = std::variant<std::uint32_t, std::string>;

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
};

struct InfoJson {
  std::string vrel_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
};

// Parses the text of an info file (an object, or an array of the eleven values in order).
std::optional<InfoJson> parse_info_json(std::string_view text);

// The record as the JSON object text of an info file: the keys in declared order, optional keys
// only when they have a value, `project_history` always. parse_info_json reads it back unchanged.
// Throws nlohmann::json's exception on text that is not valid UTF-8.
std::string info_json_text(const InfoJson& info);

// The pid when it has the number form, else nothing.
std::optional<std::uint32_t> numeric_pid(const InfoJson& info);

// The record in <perch>/info.json, or nothing. Operations that need several facts of one info
// file read it once with read_info and take them from the record.
std::optional<InfoJson> read_info(const std::filesystem::path& perch);
// The pid when it has the number form, else nothing.
std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& perch);
// The parent pid as stored, or nothing.
std::optional<std::uint32_t> read_info_parent_pid(const std::filesystem::path& perch);

}  // namespace vrel
