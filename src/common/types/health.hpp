// One finding of the doctor and its level.
#pragma once

#include <cstdint>
#include <string>

namespace vrel {

enum class CheckLevel : std::uint8_t { Pass = 0, Warn = 1, Fail = 2 };

struct HealthCheck {
  std::string name;    // a check's fixed name ("registry") or a per-item name ("perch:ID")
  std::string detail;  // the finding in words
  CheckLevel level;
};

}  // namespace vrel
