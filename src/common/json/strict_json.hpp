// The one reader of JSON that comes from outside the program: MCP messages, Claude Code's
// settings files, hook input, perch info files and tracked records.
//
// Every reader here takes the whole text as one JSON document: whitespace (space, tab, line feed,
// carriage return) may surround the value, anything else before or after it fails the read. A NUL
// byte anywhere fails it (JSON text never holds one raw; inside a string it is escaped), and so
// does a leading byte-order mark. Strings must be well-formed (valid UTF-8, no lone surrogate
// escapes).
//
// What a hostile text can cost is bounded. Arrays and objects may nest at most kMaxJsonDepth
// levels deep, and the parser keeps its own stack of open containers on the heap, so no nesting
// can exhaust the call stack; a document within the bound can then be copied, compared and
// written by the recursive operations of the JSON library. The document built from a text may
// take at most kJsonMemoryPerByte bytes of memory per byte of text, plus kJsonMemoryAllowance
// (estimated from what the JSON library allocates for each value, string, container and key; an
// array may hold up to twice its size while it grows). A text over either bound fails the read.
// None of the readers throws.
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

#include "vrel/error.hpp"

namespace vrel {

// How deeply arrays and objects may nest: far beyond any document this program reads (a handful
// of levels), far below what the recursive operations on a built document can take.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The memory a built document may take: this much per byte of its text, plus the allowance, so
// that a small document of many short values is never refused.
inline constexpr std::size_t kJsonMemoryPerByte = 4;
inline constexpr std::size_t kJsonMemoryAllowance = std::size_t{4} << 20;

// The keys a reader looks at, at any depth. Values under other keys are skipped without being
// built; the keys themselves still count for the repeated-key rule.
using KnownKeys = std::initializer_list<std::string_view>;

// What happens to an object that holds the same key twice.
enum class RepeatedKey {
  Refuse,    // the read fails
  Discard,   // the object becomes a discarded value (is_discarded()), which no typed field
             // accepts: a record with a repeated key is invalid, while the same fault inside a
             // value the record skips is harmless
  KeepLast,  // the last value counts, as most JSON readers do
};

struct JsonReadOptions {
  RepeatedKey repeated_key = RepeatedKey::KeepLast;
  std::optional<KnownKeys> known_keys;  // none: every value is built
};

// The document, or an error saying what is wrong and, for a fault of the syntax, where: "not
// valid JSON at byte 17", "a NUL byte at byte 3", "nested deeper than 512 levels", ... (outside
// text in it is escaped for a message).
Result<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options = {});
// The same with the keys of every object kept in the order of the text.
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text,
                                                 const JsonReadOptions& options = {});

// The document, or nothing when it cannot be read or when any object in it holds the same key
// twice.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The document for reading into a typed record: RepeatedKey::Discard.
std::optional<nlohmann::json> parse_json_record(std::string_view text);
// The same, building only the values under `known` keys (and every element of a kept array).
std::optional<nlohmann::json> parse_json_record(std::string_view text, KnownKeys known);

// Any JSON document; a repeated key keeps its last value.
std::optional<nlohmann::json> parse_json_value(std::string_view text);
// The same, building only the values under `known` keys (and every element of a kept array).
std::optional<nlohmann::json> parse_json_value(std::string_view text, KnownKeys known);

}  // namespace vrel
