// UTF-8 <-> UTF-16 conversion at the Win32 boundary (Windows builds only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel {

std::wstring widen(std::string_view utf8);
// Fails on unpaired surrogates.
std::optional<std::string> narrow_strict(std::wstring_view utf16);
// Unpaired surrogates become U+FFFD.
std::string narrow_lossy(std::wstring_view utf16);

}  // namespace vrel
