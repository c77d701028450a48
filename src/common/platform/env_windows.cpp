#include <windows.h>

#include <string>

#include "common/platform/env.hpp"
#include "common/platform/wide.hpp"

namespace vrel {

EnvValue env_text(const std::string& name) {
  const std::wstring wide_name = widen(name);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvMissing::Absent);
    return std::string();  // present and empty
  }
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  value.resize(got);
  auto narrow_value = narrow_strict(value);
  if (!narrow_value) return std::unexpected(EnvMissing::NotUnicode);
  return *narrow_value;
}

}  // namespace vrel
