#include "vrel/mcp/message.hpp"

#include <utility>

#include "common/json/strict_json.hpp"
#include "common/text/quote.hpp"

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

// One JSON value, standing alone on its line or in a batch, as a message.
Message sort_message(Json value) {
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

}  // namespace

Line parse_line(std::string_view text) {
  Line line;
  // The bounded reader: a line of any nesting or size costs bounded stack and memory.
  auto parsed = read_ordered_json(text);
  if (!parsed) {
    line.messages.push_back(
        invalid(nullptr, kParseError, "Parse error: " + parsed.error().message));
    return line;
  }
  Json value = std::move(*parsed);
  if (!value.is_array()) {
    line.messages.push_back(sort_message(std::move(value)));
    return line;
  }
  if (value.empty()) {
    line.messages.push_back(
        invalid(nullptr, kInvalidRequest, "Invalid Request: an empty batch"));
    return line;
  }
  line.batch = true;
  line.messages.reserve(value.size());
  for (auto& element : value) line.messages.push_back(sort_message(std::move(element)));
  return line;
}

Json result_message(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

std::string result_line(const Json& id, std::string_view result) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += message_line(id);
  line += R"(,"result":)";
  line += result;
  line += '}';
  return line;
}

Json error_message(const Json& id, int code, std::string_view text) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(text);
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  if (!id.is_null()) m["id"] = id;
  m["error"] = std::move(error);
  return m;
}

std::string message_line(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string id_for_message(const Json& id) {
  if (id.is_string()) return quote_for_message(id.get_ref<const std::string&>());
  return id.dump();
}

}  // namespace vrel::mcp
