#include "common/platform/wide.hpp"

#include "common/text/utf8.hpp"

namespace vrel {

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  std::size_t i = 0;
  const std::string text = decode_utf8_lossy(utf8);
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t n;
    if (b0 < 0x80) { c = b0; n = 1; }
    else if (b0 < 0xE0) { c = b0 & 0x1F; n = 2; }
    else if (b0 < 0xF0) { c = b0 & 0x0F; n = 3; }
    else { c = b0 & 0x07; n = 4; }
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

namespace {
std::optional<std::string> narrow(std::wstring_view utf16, bool lossy) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = static_cast<char16_t>(utf16[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() &&
        utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(utf16[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}
}  // namespace

std::optional<std::string> narrow_strict(std::wstring_view utf16) { return narrow(utf16, false); }
std::string narrow_lossy(std::wstring_view utf16) { return *narrow(utf16, true); }

}  // namespace vrel
