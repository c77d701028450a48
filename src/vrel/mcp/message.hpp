// JSON-RPC 2.0 messages as the MCP stdio transport carries them: one JSON value per line.
//
// Reading sorts a line into a request (it has an id and wants an answer), a notification (no id,
// never answered), a response (the client answering us; we send no requests, so it is dropped)
// or an invalid message, which carries the error to answer with. A line may also hold a batch: a
// JSON array of such messages, which only some protocol versions allow (see protocol_version.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// From the range JSON-RPC leaves to servers: every worker busy and the waiting line full; the
// same call may be sent again later.
inline constexpr int kServerBusy = -32000;

enum class MessageKind { Request, Notification, Response, Invalid };

struct Message {
  MessageKind kind = MessageKind::Invalid;
  Json id;              // a string or a number for a request; for an invalid message the id
                        // when one could be read, else null (no request has a null id)
  std::string method;   // request and notification
  Json params;          // as sent (null when absent); the method decides what it accepts
  int error_code = 0;   // invalid only: kParseError or kInvalidRequest
  std::string error_text;
};

// One line of input: a single message, or the messages of a batch in their order.
struct Line {
  bool batch = false;  // a JSON array with at least one element
  std::vector<Message> messages;  // exactly one unless `batch`
};

// Sorts one line (without its line feed). Text that the bounded JSON reader refuses (not JSON, a
// NUL byte, nesting or size beyond its bounds: see strict_json.hpp) is a parse error that says
// where; an empty array is one invalid request; a non-empty array is a batch, each element sorted
// on its own (an element that is not a JSON-RPC 2.0 object is an invalid request); any other
// value that is not a JSON-RPC 2.0 object is an invalid request.
Line parse_line(std::string_view line);

// {"jsonrpc":"2.0","id":ID,"result":RESULT}
Json result_message(const Json& id, Json result);

// The same line with the result given as JSON text (trusted to be one JSON value).
std::string result_line(const Json& id, std::string_view result);

// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":TEXT}}, or without "id" when `id` is
// null (it could not be read).
Json error_message(const Json& id, int code, std::string_view text);

// The message as one line of compact JSON, without its line feed: a line feed inside a text is
// escaped, so none can appear. Text that is not UTF-8 is replaced, never thrown over.
std::string message_line(const Json& message);

// A request id as a message shows it: a number as it is, a string quoted and escaped.
std::string id_for_message(const Json& id);

}  // namespace vrel::mcp
