// UTF-8 helpers: validation, lossy decoding and Unicode white-space trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the UTF-8 text holds a control character: C0 (U+0000..U+001F), DEL or C1
// (U+0080..U+009F).
bool has_control_character(std::string_view text);

// The text with every control character written as a visible escape, for text from outside that
// goes to a terminal or a model: C0 and DEL as "\x1b", "\x7f", C1 as "\u0085". With
// `keep_line_breaks`, line feed and tab stay as they are (a message body keeps its lines).
std::string escape_control_characters(std::string_view text, bool keep_line_breaks);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space. The input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace vrel
