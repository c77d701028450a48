// Environment variables, read as Unicode text.
//
// The platform file decides how the system's bytes (POSIX) or UTF-16 (Windows) become UTF-8; a
// value that is not valid Unicode is reported as such, never guessed.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vrel/error.hpp"

namespace vrel {

enum class EnvMissing { Absent, NotUnicode };

using EnvValue = std::expected<std::string, EnvMissing>;

// A way to look a variable up; the real environment or, in tests, a table.
using EnvLookup = std::function<EnvValue(const std::string& name)>;

// The variable's value as UTF-8 text from the process environment.
EnvValue env_text(const std::string& name);

// Sets the variable in the process environment (inherited by child processes), or removes it
// when `value` has none. An empty value stays set and empty on every platform.
Status set_env_text(const std::string& name, const std::optional<std::string>& value);

// The variable that names the user's own home directory: "HOME" on POSIX, "USERPROFILE" on
// Windows.
std::string user_home_variable();

// "environment variable not found" or "environment variable was not valid unicode".
std::string describe(EnvMissing missing);

}  // namespace vrel
