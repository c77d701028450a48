#include "common/text/utf16.hpp"

#include "common/text/utf8.hpp"

namespace vrel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Converts unit by unit; an unpaired surrogate either ends the conversion (strict) or becomes
// U+FFFD on its own (lossy).
std::optional<std::string> to_utf8(std::u16string_view utf16, bool lossy) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (is_high_surrogate(c) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      if (!lossy) return std::nullopt;
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
  // After the lossy pass the text is well-formed, so the decoder below needs no checks.
  const std::string text = is_valid_utf8(utf8) ? std::string(utf8) : decode_utf8_lossy(utf8);
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t length;
    if (lead < 0x80) {
      c = lead;
      length = 1;
    } else if (lead < 0xE0) {
      c = lead & 0x1F;
      length = 2;
    } else if (lead < 0xF0) {
      c = lead & 0x0F;
      length = 3;
    } else {
      c = lead & 0x07;
      length = 4;
    }
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view utf16) {
  return to_utf8(utf16, false);
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) { return *to_utf8(utf16, true); }

}  // namespace vrel
