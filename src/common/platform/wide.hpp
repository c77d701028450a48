// UTF-8 <-> wchar_t text at the Win32 boundary (Windows builds only, where wchar_t is one UTF-16
// code unit). Thin wrappers over the portable conversion in common/text/utf16.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text/utf16.hpp"

namespace vrel {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide.hpp is for Windows builds only");

inline std::wstring widen(std::string_view utf8) {
  const std::u16string utf16 = utf8_to_utf16(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

inline std::u16string_view as_utf16(std::wstring_view wide) {
  return {reinterpret_cast<const char16_t*>(wide.data()), wide.size()};
}

// Fails on unpaired surrogates.
inline std::optional<std::string> narrow_strict(std::wstring_view wide) {
  return utf16_to_utf8_strict(as_utf16(wide));
}

// Each unpaired surrogate becomes U+FFFD.
inline std::string narrow_lossy(std::wstring_view wide) {
  return utf16_to_utf8_lossy(as_utf16(wide));
}

}  // namespace vrel
