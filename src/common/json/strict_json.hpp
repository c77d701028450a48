// Strict JSON reading for the records this library reads from disk.
//
// Every parser here takes the whole text as one JSON document: whitespace (space, tab, line feed,
// carriage return) may surround the value, anything else before or after it fails the parse (a NUL
// byte included). A leading byte-order mark is not whitespace and fails too. Strings must be
// well-formed (valid UTF-8, no lone surrogate escapes). Arrays and objects nested deeper than
// kMaxJsonDepth fail the parse. None of them throws; failure is no value.
//
// The readers of records on disk name the keys they look at: a value under any other key is
// checked for well-formedness but never built, so a large or deep value the reader would skip
// costs no memory.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrel {

// How deeply arrays and objects may nest; the records read here need a handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The keys a reader looks at, at any depth. Values under other keys are skipped without being
// built; the keys themselves still count for the repeated-key rule.
using KnownKeys = std::initializer_list<std::string_view>;

// The document, or nothing when it is not JSON or when any object in it holds the same key twice.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The document for reading into a typed record. An object that holds the same key twice does not
// fail the parse; it is replaced by a discarded value (`is_discarded()`). No typed field accepts
// a discarded value, so a repeated key in the record or in one of its entries makes it invalid,
// while the same fault inside a value the record skips (under a key it does not know) is harmless.
std::optional<nlohmann::json> parse_json_record(std::string_view text);
// The same, building only the values under `known` keys (and every element of a kept array).
std::optional<nlohmann::json> parse_json_record(std::string_view text, KnownKeys known);

// Any JSON document; a repeated key keeps its last value.
std::optional<nlohmann::json> parse_json_value(std::string_view text);
// The same, building only the values under `known` keys (and every element of a kept array).
std::optional<nlohmann::json> parse_json_value(std::string_view text, KnownKeys known);

}  // namespace vrel
