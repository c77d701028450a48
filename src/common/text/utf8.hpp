// UTF-8 helpers: validation, decoding, the character classes the identifier rules and error
// messages need, and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// One character read from UTF-8 bytes.
struct Utf8Char {
  char32_t value;      // the character; U+FFFD when the bytes are malformed
  std::size_t length;  // bytes taken: the character's, or the maximal malformed run (at least 1)
  bool valid;
};

// The character that starts at bytes[i] (i < bytes.size()).
Utf8Char utf8_char_at(std::string_view bytes, std::size_t i);

// True for the control characters: C0 (U+0000..U+001F), DEL (U+007F) and C1 (U+0080..U+009F).
bool is_control_character(char32_t c);

// True for the characters that take no visible space or change how the text around them is
// shown: the Unicode format characters (general category Cf: zero-width space and joiners, the
// bidirectional marks, embeddings, overrides and isolates, the byte-order mark, tags, ...) and
// the other default-ignorable code points (variation selectors, Hangul fillers, the combining
// grapheme joiner, ...).
bool is_invisible_character(char32_t c);

// True when the UTF-8 text holds a character that is_invisible_character accepts; malformed
// bytes are skipped.
bool has_invisible_character(std::string_view text);

// True when the UTF-8 text holds a control character: C0 (U+0000..U+001F), DEL or C1
// (U+0080..U+009F).
bool has_control_character(std::string_view text);

// A message body from outside as a terminal or a model is shown it: every control character
// written as a visible escape (C0 and DEL as "\x1b", "\x7f", C1 as "\u0085") except line feed and
// tab, so the body keeps its lines. Unlike escape_for_message (one-line messages), invisible
// characters stay: a body may hold emoji joined by U+200D.
std::string escape_controls_keeping_lines(std::string_view text);

// Appends "\u00XX" for a code point below U+0100 (lower-case hexadecimal): the JSON escape, also
// used to show a C1 control.
void append_u00_escape(std::string& out, unsigned code);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space. The input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace vrel
