#include <windows.h>

#include <string>

#include "common/platform/env.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/os_family.hpp"
#include "common/platform/wide.hpp"

namespace vrel {

EnvValue env_text(const std::string& name) {
  const std::wstring wide_name = widen(name);
  std::wstring value;
  for (;;) {
    // A result of 0 means "absent" only together with ERROR_ENVVAR_NOT_FOUND; an empty variable
    // also gives 0 and leaves the last error alone, so a stale code must not be mistaken for it.
    SetLastError(ERROR_SUCCESS);
    const DWORD capacity = static_cast<DWORD>(value.size());
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), capacity);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvMissing::Absent);
      value.clear();  // present and empty
      break;
    }
    if (got < capacity) {  // the value fitted: `got` excludes the terminating null
      value.resize(got);
      break;
    }
    // Too small (the first pass, or the value grew in between): `got` includes the null.
    value.assign(got, L'\0');
  }
  auto narrow_value = narrow_strict(value);
  if (!narrow_value) return std::unexpected(EnvMissing::NotUnicode);
  return *narrow_value;
}

// SetEnvironmentVariableW, not _putenv_s: the C runtime takes an empty value as "remove".
// The library reads variables with GetEnvironmentVariableW, which sees this change.
Status set_env_text(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = widen(name);
  const std::wstring wide_value = value ? widen(*value) : std::wstring();
  if (!SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
    return std::unexpected(
        os_error("set environment variable", static_cast<int>(GetLastError()), name));
  }
  return {};
}

std::string user_home_variable() { return "USERPROFILE"; }

OsFamily os_family() { return OsFamily::Windows; }

}  // namespace vrel
