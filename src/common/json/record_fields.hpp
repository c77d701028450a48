// Typed reads of the fields of a parsed JSON record.
//
// A record reader looks up each field (nullptr when the key is absent), reads it with a
// FieldReader and checks ok() once at the end: the first absent required field or value of the
// wrong kind marks the reader failed, and the values it returns after that are placeholders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrel {

// The value under `key` when `object` is an object holding it, else nullptr.
const nlohmann::json* find_field(const nlohmann::json& object, std::string_view key);

// The value as an unsigned 32-bit number: a JSON integer written without sign, fraction or
// exponent, at most 4294967295. Anything else (including "-0") is nothing.
std::optional<std::uint32_t> json_to_u32(const nlohmann::json& value);

class FieldReader {
 public:
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  // A string that must be present.
  std::string text(const nlohmann::json* value);
  // A string, or nothing when absent or null.
  std::optional<std::string> optional_text(const nlohmann::json* value);
  // An unsigned 32-bit number (json_to_u32) that must be present.
  std::uint32_t u32(const nlohmann::json* value);
  // An unsigned 32-bit number, or nothing when absent or null.
  std::optional<std::uint32_t> optional_u32(const nlohmann::json* value);

  // A list that may be left out (then empty) but not null; each element goes through `read`,
  // which gives nothing for an element it cannot accept.
  template <class Read>
  auto list(const nlohmann::json* value, Read read)
      -> std::vector<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type> {
    std::vector<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type> out;
    if (value == nullptr) return out;
    if (!value->is_array()) {
      fail();
      return out;
    }
    out.reserve(value->size());
    for (const nlohmann::json& element : *value) {
      auto item = read(element);
      if (!item) {
        fail();
        return {};
      }
      out.push_back(std::move(*item));
    }
    return out;
  }

 private:
  bool ok_ = true;
};

}  // namespace vrel
