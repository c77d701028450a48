#include <string.h>

#include "common/platform/os_error.hpp"

namespace vrel {
namespace {

// strerror_r comes in two forms; overloads pick whichever this C library declares.
[[maybe_unused]] std::string from_strerror_r(int result, const char* buffer, int code) {
  if (result == 0) return buffer;
  return "system error " + std::to_string(code);
}
[[maybe_unused]] std::string from_strerror_r(const char* text, const char*, int) { return text; }

}  // namespace

std::string os_error_text(int code) {
  char buffer[256] = {};
  return from_strerror_r(::strerror_r(code, buffer, sizeof buffer), buffer, code);
}

// Every category on POSIX carries errno values.
std::string os_error_text(const std::error_code& code) { return os_error_text(code.value()); }

}  // namespace vrel
