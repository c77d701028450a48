#include <cerrno>
#include <cstdlib>

#include "common/platform/env.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/os_family.hpp"
#include "common/text/utf8.hpp"

namespace vrel {

EnvValue env_text(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::unexpected(EnvMissing::Absent);
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::unexpected(EnvMissing::NotUnicode);
  return value;
}

Status set_env_text(const std::string& name, const std::optional<std::string>& value) {
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) return std::unexpected(os_error("set environment variable", errno, name));
  return {};
}

std::string user_home_variable() { return "HOME"; }

OsFamily os_family() { return OsFamily::Posix; }

}  // namespace vrel
