#include "common/json/record_fields.hpp"

#include <limits>

namespace vrel {

const nlohmann::json* find_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> json_to_u32(const nlohmann::json& value) {
  // Only integers written without a minus sign are stored as unsigned; "-0" is signed and so
  // does not count as a valid unsigned number.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<nlohmann::json::number_unsigned_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::string FieldReader::text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) {
    fail();
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> FieldReader::optional_text(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return text(value);
}

std::uint32_t FieldReader::u32(const nlohmann::json* value) {
  auto number = value == nullptr ? std::nullopt : json_to_u32(*value);
  if (!number) {
    fail();
    return 0;
  }
  return *number;
}

std::optional<std::uint32_t> FieldReader::optional_u32(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return u32(value);
}

}  // namespace vrel
