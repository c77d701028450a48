// File-system paths to and from UTF-8 text. POSIX paths are bytes (shown as UTF-8, each invalid
// sequence as U+FFFD); Windows paths are UTF-16 (each unpaired surrogate shown as U+FFFD).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

std::filesystem::path path_from_utf8(std::string_view text);

// The path as display text; never fails.
std::string path_to_text(const std::filesystem::path& path);

// The path as text only when it converts exactly (no replacement character needed).
std::optional<std::string> path_to_text_exact(const std::filesystem::path& path);

}  // namespace vrel
