#include "common/text/quote.hpp"

#include <cstdio>

#include "common/text/utf8.hpp"

namespace vrel {
namespace {

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
  out += buffer;
}

}  // namespace

std::string escape_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (!c.valid) {
      for (std::size_t k = 0; k < c.length; ++k) {
        append_hex(out, "\\x", static_cast<unsigned char>(text[i + k]), 2);
      }
    } else if (c.value == '\n') {
      out += "\\n";
    } else if (c.value == '\r') {
      out += "\\r";
    } else if (c.value == '\t') {
      out += "\\t";
    } else if (c.value < 0x80 && is_control_character(c.value)) {
      append_hex(out, "\\x", static_cast<unsigned>(c.value), 2);
    } else if (is_control_character(c.value) || is_invisible_character(c.value)) {
      if (c.value <= 0xFFFF) {
        append_hex(out, "\\u", static_cast<unsigned>(c.value), 4);
      } else {
        append_hex(out, "\\U", static_cast<unsigned>(c.value), 8);
      }
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

std::string quote_for_message(std::string_view text) {
  return "\"" + escape_for_message(text) + "\"";
}

}  // namespace vrel
