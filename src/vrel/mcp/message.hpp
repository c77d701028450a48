// JSON-RPC 2.0 messages as the MCP stdio transport carries them: one JSON value per line.
//
// Reading sorts a line into a request (it has an id and wants an answer), a notification (no id,
// never answered), a response (the client answering us; we send no requests, so it is dropped)
// or an invalid message, which carries the error to answer with.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrel::mcp {

// Ordered, so that every object is written with its keys in the order they were set.
using Json = nlohmann::ordered_json;

// The JSON-RPC error codes this server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

enum class MessageKind { Request, Notification, Response, Invalid };

struct Message {
  MessageKind kind = MessageKind::Invalid;
  Json id;              // a string or a number for a request; for an invalid message the id
                        // when one could be read, else null
  std::string method;   // request and notification
  Json params;          // as sent (null when absent); the method decides what it accepts
  int error_code = 0;   // invalid only: kParseError or kInvalidRequest
  std::string error_text;
};

// Sorts one line (without its line feed). Text that the bounded JSON reader refuses (not JSON, a
// NUL byte, nesting or size beyond its bounds: see strict_json.hpp) is a parse error; JSON that is
// not a single JSON-RPC 2.0 object (a batch array included) is an invalid request.
Message parse_message(std::string_view line);

// {"jsonrpc":"2.0","id":ID,"result":RESULT}
Json result_message(const Json& id, Json result);

// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":TEXT}}
Json error_message(const Json& id, int code, std::string_view text);

// The message as one line of compact JSON, without its line feed: a line feed inside a text is
// escaped, so none can appear. Text that is not UTF-8 is replaced, never thrown over.
std::string message_line(const Json& message);

}  // namespace vrel::mcp
