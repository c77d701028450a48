#include <cstdlib>

#include "common/platform/env.hpp"
#include "common/text/utf8.hpp"

namespace vrel {

EnvValue env_text(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::unexpected(EnvMissing::Absent);
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::unexpected(EnvMissing::NotUnicode);
  return value;
}

}  // namespace vrel
