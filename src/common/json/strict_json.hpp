// Strict JSON reading for the records this library reads from disk.
//
// Every parser here takes the whole text as one JSON document: whitespace (space, tab, line feed,
// carriage return) may surround the value, anything else before or after it fails the parse. A
// leading byte-order mark is not whitespace and fails too. Strings must be well-formed (valid
// UTF-8, no lone surrogate escapes). None of them throws; failure is no value.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrel {

// The document, or nothing when it is not JSON or when any object in it holds the same key twice.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The document for reading into a typed record. An object that holds the same key twice does not
// fail the parse; it is replaced by a discarded value (`is_discarded()`). No typed field accepts
// a discarded value, so a repeated key in the record or in one of its entries makes it invalid,
// while the same fault inside a value the record skips (under a key it does not know) is harmless.
std::optional<nlohmann::json> parse_json_record(std::string_view text);

// Any JSON document; a repeated key keeps its last value.
std::optional<nlohmann::json> parse_json_value(std::string_view text);

}  // namespace vrel
