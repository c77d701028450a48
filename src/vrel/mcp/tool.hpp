// One tool as the MCP server offers it, and what a tool's function gets and gives.
//
// A tool is an entry of plain data: its name, a paragraph telling an agent what it does, the
// JSON Schema of its arguments, the JSON Schema of its outcome record and the function that runs
// it. The function calls one library operation and gives that operation's outcome record as
// compact JSON text, or its error value; the server turns either into the tool result. Adding a
// tool is adding one entry.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"
#include "vrel/mcp/message.hpp"

namespace vrel::mcp {

struct ToolCall {
  const Json& arguments;                        // an object that satisfies the input schema
  const std::optional<std::string>& identity;   // the agent the server speaks for, if any
  std::stop_token stop;  // asked to stop when the client cancels the call or the input ends;
                         // a tool that waits gives up its wait then and answers at once
  // Where a tool whose answer alone carries what it took (messages marked read) puts what gives
  // it back. The server runs it when the answer is not written: the client cancelled the call,
  // or the output failed. So nothing taken is lost with an unwritten answer. May be null.
  std::function<void()>* give_back = nullptr;
};

// The outcome record's compact JSON text (an object), or the error to show as the tool error.
// A FatalError thrown by the operation is caught by the server and shown the same way.
using ToolFunction = std::function<Result<std::string>(const ToolCall&)>;

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  Json output_schema;  // the record's schema, which every successful result matches
  ToolFunction run;
  // Whether a call with these (checked) arguments waits on purpose (for mail, for a reply): it
  // then runs on a worker thread from the start. Empty: never.
  std::function<bool(const Json& arguments)> waits = nullptr;
};

// The tool result for an outcome, as JSON text: the record both as structured content and as its
// text, for clients of either kind; an error value as a result with "isError" and the message
// as text. The record's text goes into the result as it is (it is the compact JSON of an
// object, which is checked), not parsed and written again.
std::string tool_result_text(const Result<std::string>& outcome);
Json tool_error(std::string_view text);

// Checks arguments (an object) against the part of JSON Schema the tools' input schemas use:
// "properties" with "type" string, boolean, integer or number, "minimum", "maximum" and "enum",
// "required", and "additionalProperties": false. The error names the argument at fault.
Status check_arguments(const Json& schema, const Json& arguments);

// Building blocks of input schemas.
Json text_property(std::string_view description);
Json flag_property(std::string_view description);  // defaults to false
Json integer_property(std::string_view description, long long minimum, long long maximum);
Json number_property(std::string_view description, double minimum, double maximum);
// An array of at least one integer, each from `minimum` to `maximum`.
Json integers_property(std::string_view description, long long minimum, long long maximum);
// A string that must be one of `choices`; the first is the default.
Json choice_property(std::string_view description, std::initializer_list<std::string_view> choices);
Json object_schema(std::initializer_list<std::pair<std::string_view, Json>> properties,
                   std::initializer_list<std::string_view> required);

// Building blocks of output schemas. A record has a fixed set of keys: every one is required and
// no other may appear.
Json record_schema(std::initializer_list<std::pair<std::string_view, Json>> fields);
Json text_schema();
Json choice_schema(std::initializer_list<std::string_view> choices);  // one of these texts
Json flag_schema();
Json integer_schema();
Json count_schema();  // an integer, at least 0
Json text_or_null_schema();
Json list_schema(Json items);

// Reading checked arguments: a text ("" when not given), a flag that defaults to false, and a
// number or an integer that may be left out.
std::string text_argument(const ToolCall& call, std::string_view name);
bool flag_argument(const ToolCall& call, std::string_view name);
std::optional<double> number_argument(const ToolCall& call, std::string_view name);
std::optional<long long> integer_argument(const ToolCall& call, std::string_view name);
std::vector<std::int64_t> integers_argument(const ToolCall& call, std::string_view name);

// The server's identity, or the error to give when there is none or it is not a valid agent
// identifier.
Result<std::string> required_identity(const ToolCall& call);

// The record's JSON text, or the operation's error value.
template <class Record>
Result<std::string> outcome_text(const Result<Record>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return to_json(*outcome);
}

template <class Record>
Result<std::string> outcome_text(const Record& outcome) {
  return to_json(outcome);
}

}  // namespace vrel::mcp
