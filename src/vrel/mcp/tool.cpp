/*
 * Checks a tool call's arguments against the part of JSON Schema that the builders here write,
 * builds those schemas, and turns a tool's outcome into result text. The server runs
 * check_arguments before it starts a call, and the argument readers near the end lean on that:
 * they convert numbers without testing their range again. A keyword added to a property builder
 * therefore binds callers only once check_value enforces it. The output schemas are descriptions
 * for clients; nothing here compares a record with them. No state is kept between calls except a
 * constant empty object.
 */
#include "vrel/mcp/tool.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "common/text/quote.hpp"
#include "common/vrelery/home.hpp"

namespace vrel::mcp {
namespace {

// Whether the value has the schema's type; an integer may be written as 3.0.
bool has_type(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "number") return value.is_number();
  if (type == "array") return value.is_array();
  // JSON clients may write a whole number as a float, so 3.0 passes and 3.5 does not. The isfinite
  // test is needed because floor leaves an infinity unchanged, which would then count as whole.
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  // A type name not handled above fits no value, so a property with such a type refuses whatever
  // is given. A new type needs a branch here first.
  return false;
}

std::string type_phrase(std::string_view type) {
  if (type == "integer") return "an integer";
  if (type == "boolean") return "a boolean (true or false)";
  if (type == "number") return "a number";
  if (type == "array") return "an array";
  // The bare article suits types such as "string", giving "a string"; a type that starts with a
  // vowel needs its own line above.
  return "a " + std::string(type);
}

// `what()` names the value in a message (an argument, or an item of one); it is only asked for
// when there is a fault to report.
Status check_value(const std::function<std::string()>& what, const Json& property,
                   const Json& value) {
  // Only a single type name is checked. A property without "type", or with a list of types as
  // text_or_null_schema writes, skips this step and goes on to the other keywords.
  const auto type = property.find("type");
  if (type != property.end() && type->is_string()) {
    const auto& type_name = type->get_ref<const std::string&>();
    if (!has_type(value, type_name)) {
      return make_error(what() + " must be " + type_phrase(type_name));
    }
  }
  if (value.is_number()) {
    const double number = value.get<double>();
    // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 gives "must be at
    // least 1". The message prints the bound as the schema holds it.
    if (const auto min = property.find("minimum"); min != property.end() && number < min->get<double>()) {
      return make_error(what() + " must be at least " + min->dump());
    }
    if (const auto max = property.find("maximum"); max != property.end() && number > max->get<double>()) {
      return make_error(what() + " must be at most " + max->dump());
    }
  }
  // Choices are compared as JSON values, so case matters for strings. The message lists them as
  // JSON, with their quotation marks.
  if (const auto choices = property.find("enum");
      choices != property.end() && std::ranges::find(*choices, value) == choices->end()) {
    std::string names;
    for (const auto& choice : *choices) names += (names.empty() ? "" : ", ") + choice.dump();
    return make_error(what() + " must be one of " + names);
  }
  if (value.is_array()) {
    if (const auto least = property.find("minItems");
        least != property.end() && value.size() < least->get<std::size_t>()) {
      return make_error(what() + " must hold at least " + least->dump() + " item" +
                        (least->get<std::size_t>() == 1 ? "" : "s"));
    }
    if (const auto items = property.find("items"); items != property.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Items count from 1 in messages. Each level of recursion puts its own prefix in front, so
        // a wrong second element reads "item 2 of argument ...". The lambda holds references to i
        // and what, which is enough because it is only called within this pass of the loop.
        const auto item = [&] { return "item " + std::to_string(i + 1) + " of " + what(); };
        if (auto checked = check_value(item, *items, value[i]); !checked) return checked;
      }
    }
  }
  return {};
}

std::string argument_name(std::string_view name) { return "argument " + quote_for_message(name); }

}  // namespace

Status check_arguments(const Json& schema, const Json& arguments) {
  static const Json no_properties = Json::object();
  const auto found = schema.find("properties");
  const Json& properties = found != schema.end() ? *found : no_properties;
  const auto additional = schema.find("additionalProperties");
  // Only a literal false closes the schema. If the keyword is absent or has another value, unknown
  // arguments are let through unchecked.
  const bool closed = additional != schema.end() && *additional == false;

  // Given arguments are checked before missing ones, and the first fault ends the check. A
  // misspelt name under a closed schema is thus reported as unknown, even when the required
  // argument it was meant to be is missing too.
  for (const auto& [name, value] : arguments.items()) {
    const auto property = properties.find(name);
    if (property == properties.end()) {
      if (closed) return make_error("unknown " + argument_name(name));
      continue;
    }
    const auto what = [&name] { return argument_name(name); };
    if (auto checked = check_value(what, *property, value); !checked) return checked;
  }
  if (const auto required = schema.find("required"); required != schema.end()) {
    for (const auto& name : *required) {
      const auto& text = name.get_ref<const std::string&>();
      if (!arguments.contains(text)) return make_error("missing " + argument_name(text));
    }
  }
  return {};
}

Json text_property(std::string_view description) {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = std::string(description);
  return p;
}

Json flag_property(std::string_view description) {
  Json p = Json::object();
  p["type"] = "boolean";
  p["description"] = std::string(description);
  // The default only informs the client: check_arguments does not add it to the arguments.
  // flag_argument gives false for a missing flag, which keeps the two in step.
  p["default"] = false;
  return p;
}

Json integer_property(std::string_view description, long long minimum, long long maximum) {
  Json p = Json::object();
  p["type"] = "integer";
  p["description"] = std::string(description);
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  return p;
}

Json number_property(std::string_view description, double minimum, double maximum) {
  Json p = Json::object();
  p["type"] = "number";
  p["description"] = std::string(description);
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  return p;
}

Json integers_property(std::string_view description, long long minimum, long long maximum) {
  // The bounds belong to the item schema, not the array, so check_value applies them through its
  // recursion and the error names the item at fault.
  Json item = Json::object();
  item["type"] = "integer";
  item["minimum"] = minimum;
  item["maximum"] = maximum;
  Json p = Json::object();
  p["type"] = "array";
  p["description"] = std::string(description);
  p["items"] = std::move(item);
  p["minItems"] = 1;
  return p;
}

Json choice_property(std::string_view description, std::initializer_list<std::string_view> choices) {
  Json names = Json::array();
  for (const auto choice : choices) names.push_back(std::string(choice));
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = std::string(description);
  // Copied rather than moved, since names is read again just below for the default. That default
  // is not filled in for the tool: text_argument gives "" when the choice is left out, so the
  // tool's function has to treat "" as the first choice.
  p["enum"] = names;
  if (!names.empty()) p["default"] = names.front();
  return p;
}

Json object_schema(std::initializer_list<std::pair<std::string_view, Json>> properties,
                   std::initializer_list<std::string_view> required) {
  Json props = Json::object();
  for (const auto& [name, property] : properties) props[std::string(name)] = property;
  Json names = Json::array();
  for (const auto name : required) names.push_back(std::string(name));
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Left out when nothing is required; check_arguments reads a missing list as no required
  // arguments.
  if (!names.empty()) schema["required"] = std::move(names);
  schema["additionalProperties"] = false;
  return schema;
}

Json record_schema(std::initializer_list<std::pair<std::string_view, Json>> fields) {
  Json properties = Json::object();
  Json names = Json::array();
  for (const auto& [name, schema] : fields) {
    properties[std::string(name)] = schema;
    names.push_back(std::string(name));
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(names);
  schema["additionalProperties"] = false;
  return schema;
}

namespace {

Json typed(std::string_view type) {
  Json schema = Json::object();
  schema["type"] = std::string(type);
  return schema;
}

}  // namespace

Json text_schema() { return typed("string"); }

Json choice_schema(std::initializer_list<std::string_view> choices) {
  Json schema = typed("string");
  Json names = Json::array();
  for (const auto choice : choices) names.push_back(std::string(choice));
  schema["enum"] = std::move(names);
  return schema;
}

Json flag_schema() { return typed("boolean"); }

Json integer_schema() { return typed("integer"); }

Json count_schema() {
  Json schema = typed("integer");
  schema["minimum"] = 0;
  return schema;
}

Json text_or_null_schema() {
  Json schema = Json::object();
  // The list form of "type" lets a record carry null where it has no text.
  schema["type"] = Json::array({"string", "null"});
  return schema;
}

Json list_schema(Json items) {
  Json schema = typed("array");
  schema["items"] = std::move(items);
  return schema;
}

// Reports the failure inside a normal tool result, not as a JSON-RPC error, so the text reaches
// the model as the tool's output.
Json tool_error(std::string_view text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::string(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = true;
  return result;
}

std::string tool_result_text(const Result<std::string>& outcome) {
  if (!outcome) return message_line(tool_error(outcome.error().message));
  const std::string& record = *outcome;
  // The record is spliced into the result verbatim, so it must be valid JSON by itself and an
  // object. The first test turns away arrays, plain values and leading whitespace; accept then
  // parses the whole text without building a value.
  if (!record.starts_with('{') || !Json::accept(record)) {
    return message_line(tool_error("the outcome is not a JSON object"));
  }
  std::string result = R"({"content":[{"type":"text","text":)";
  // Json(record) is a JSON string holding the text, not the parsed object, so its quotes get
  // escaped. A record {"n":1} appears as "{\"n\":1}" here and as {"n":1} under structuredContent.
  result += message_line(Json(record));
  result += R"(}],"structuredContent":)";
  result += record;
  result += R"(,"isError":false})";
  return result;
}

// A missing argument, one of another type and an empty string all give "", so a tool that must
// tell them apart has to look at call.arguments itself.
std::string text_argument(const ToolCall& call, std::string_view name) {
  const auto found = call.arguments.find(std::string(name));
  return found != call.arguments.end() && found->is_string() ? found->get<std::string>() : "";
}

bool flag_argument(const ToolCall& call, std::string_view name) {
  const auto found = call.arguments.find(std::string(name));
  return found != call.arguments.end() && found->is_boolean() && found->get<bool>();
}

std::optional<double> number_argument(const ToolCall& call, std::string_view name) {
  const auto found = call.arguments.find(std::string(name));
  if (found == call.arguments.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// The value passes through a double, which holds whole numbers exactly up to 2^53 in size; bounds
// given to integer_property should stay within that. 3.0 gives 3.
std::optional<long long> integer_argument(const ToolCall& call, std::string_view name) {
  const auto number = number_argument(call, name);
  if (!number) return std::nullopt;
  return static_cast<long long>(*number);  // the schema has made it whole and in range
}

std::vector<std::int64_t> integers_argument(const ToolCall& call, std::string_view name) {
  std::vector<std::int64_t> numbers;
  const auto found = call.arguments.find(std::string(name));
  if (found == call.arguments.end() || !found->is_array()) return numbers;
  // The schema has made each whole and within the range of exact integers.
  for (const auto& item : *found) {
    // Values written as integers are read directly, without passing through a double; only forms
    // such as 3.0 take the second branch. With integers_property requiring at least one item, an
    // empty result means that the argument was left out.
    numbers.push_back(item.is_number_integer() ? item.get<std::int64_t>()
                                               : static_cast<std::int64_t>(item.get<double>()));
  }
  return numbers;
}

Result<std::string> required_identity(const ToolCall& call) {
  // An empty identity counts as none, so it gets the message on how to supply one rather than the
  // one about an invalid identifier. The check happens per call: tools that don't ask for an
  // identity work without it.
  if (!call.identity || call.identity->empty()) {
    return make_error(
        "no agent identity: start the server as `vrel mcp --id ID`, or with VREL set to the "
        "agent's identifier");
  }
  if (!is_valid_agent_id(*call.identity)) {
    return make_error("not a valid agent identifier: " + quote_for_message(*call.identity));
  }
  return *call.identity;
}

}  // namespace vrel::mcp
