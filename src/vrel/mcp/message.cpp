#include "vrel/mcp/message.hpp"

#include <utility>

#include "common/json/strict_json.hpp"

namespace vrel::mcp {
namespace {

bool is_valid_id(const Json& id) { return id.is_string() || id.is_number(); }

Message invalid(Json id, int code, std::string text) {
  Message m;
  m.id = std::move(id);
  m.error_code = code;
  m.error_text = std::move(text);
  return m;
}

}  // namespace

Message parse_message(std::string_view line) {
  // The bounded reader: a line of any nesting or size costs bounded stack and memory.
  auto parsed = read_ordered_json(line);
  if (!parsed) return invalid(nullptr, kParseError, "Parse error: " + parsed.error().message);
  Json value = std::move(*parsed);
  if (value.is_array()) {
    return invalid(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  }
  if (!value.is_object()) {
    return invalid(nullptr, kInvalidRequest, "Invalid Request: a message must be a JSON object");
  }

  const auto id = value.find("id");
  const bool has_id = id != value.end();
  Json readable_id = has_id && is_valid_id(*id) ? *id : Json(nullptr);

  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") {
    return invalid(readable_id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }

  const auto method = value.find("method");
  if (method == value.end()) {
    if (has_id && (value.contains("result") || value.contains("error"))) {
      Message m;
      m.kind = MessageKind::Response;
      m.id = readable_id;
      return m;
    }
    return invalid(readable_id, kInvalidRequest, "Invalid Request: no \"method\"");
  }
  if (!method->is_string()) {
    return invalid(readable_id, kInvalidRequest, "Invalid Request: \"method\" must be a string");
  }
  if (has_id && !is_valid_id(*id)) {
    return invalid(nullptr, kInvalidRequest, "Invalid Request: \"id\" must be a string or a number");
  }

  Message m;
  m.kind = has_id ? MessageKind::Request : MessageKind::Notification;
  m.id = readable_id;
  m.method = method->get<std::string>();
  if (const auto params = value.find("params"); params != value.end()) {
    m.params = std::move(*params);
  }
  return m;
}

Json result_message(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error_message(const Json& id, int code, std::string_view text) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(text);
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = std::move(error);
  return m;
}

std::string message_line(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vrel::mcp
