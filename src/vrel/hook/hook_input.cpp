#include "vrel/hook/hook_input.hpp"

#include "common/json/strict_json.hpp"
#include "common/text/utf8.hpp"

namespace vrel {
namespace {

using nlohmann::json;

// The input is a few hundred bytes; a far larger one is not the host talking.
constexpr std::size_t kMaxInputBytes = 1 << 20;

Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return make_error(std::string("hook input: ") + key + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const json& object, const char* key) {
  auto text = optional_text(object, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return make_error(std::string("hook input: ") + key + " is missing");
  return **text;
}

}  // namespace

Result<HookInput> parse_hook_input(std::string_view text) {
  const auto document = parse_json_value(text);
  if (!document) return make_error("hook input is not JSON");
  if (!document->is_object()) return make_error("hook input is not a JSON object");

  HookInput input;
  for (auto [key, field] : {std::pair{"session_id", &input.session_id},
                            std::pair{"cwd", &input.cwd},
                            std::pair{"hook_event_name", &input.hook_event_name}}) {
    auto value = required_text(*document, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  // The session identifier becomes one field of a tab-separated cache line.
  if (input.session_id.empty() || has_control_character(input.session_id)) {
    return make_error("hook input: session_id is empty or holds control characters");
  }
  for (auto [key, field] : {std::pair{"transcript_path", &input.transcript_path},
                            std::pair{"source", &input.source}}) {
    auto value = optional_text(*document, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (const auto it = document->find("stop_hook_active"); it != document->end() && !it->is_null()) {
    if (!it->is_boolean()) return make_error("hook input: stop_hook_active is not true or false");
    input.stop_hook_active = it->get<bool>();
  }
  return input;
}

Result<HookInput> read_hook_input(std::istream& in) {
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxInputBytes) return make_error("hook input is larger than 1 MiB");
  }
  if (in.bad()) return make_error("hook input could not be read");
  return parse_hook_input(text);
}

}  // namespace vrel
