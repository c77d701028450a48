#include <gtest/gtest.h>

#include <string>

#include "common/text/utf8.hpp"

namespace {

using namespace vrel;

TEST(Utf8, ValidationRefusesMalformedSequences) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachInvalidRun) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x86"), "\xEF\xBF\xBD");  // one maximal subpart
  EXPECT_EQ(decode_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode(" \t\n hi there \r\n"), "hi there");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic, LS
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");    // zero-width space is not
  EXPECT_EQ(trim_unicode(" \xC2\x85 "), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, ControlCharactersAreC0DelAndC1) {
  const struct {
    const char* text;
    bool control;
  } cases[] = {
      {"", false},
      {"plain text", false},
      {"caf\xC3\xA9 \xE2\x82\xAC", false},  // é and €: C3 and E2 lead bytes are no controls
      {"\xC2\xA0", false},                      // U+00A0, just past C1
      {"tab\there", true},
      {"line\n", true},
      {"\x1F", true},
      {"del\x7F", true},
      {"\xC2\x80", true},  // U+0080
      {"next\xC2\x85line", true},
      {"\xC2\x9F", true},  // U+009F
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_character(c.text), c.control) << c.text;
  EXPECT_TRUE(has_control_character(std::string("nul\0inside", 10)));
}

TEST(Utf8, InvisibleCharactersAreFormatAndDefaultIgnorableOnes) {
  const struct {
    const char* text;
    bool invisible;
  } cases[] = {
      {"alice", false},
      {"caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC", false},  // letters of any script are visible
      {"a b", false},                                   // white space is not invisible
      {"\xEF\xBF\xBD", false},                          // U+FFFD, shown as a mark
      {"\xE2\x80\xA8", false},                          // U+2028, a line separator
      {"al\xE2\x80\x8B" "ice", true},                    // U+200B zero-width space
      {"\xE2\x80\x8D", true},                           // U+200D zero-width joiner
      {"\xE2\x80\xAE" "ecila", true},                    // U+202E right-to-left override
      {"\xE2\x81\xA6", true},                           // U+2066 left-to-right isolate
      {"\xEF\xBB\xBF" "a", true},                        // U+FEFF byte-order mark
      {"\xC2\xAD", true},                                // U+00AD soft hyphen
      {"\xCD\x8F", true},                                // U+034F combining grapheme joiner
      {"\xE3\x85\xA4", true},                           // U+3164 Hangul filler
      {"a\xEF\xB8\x8F", true},                           // U+FE0F variation selector
      {"\xF3\xA0\x80\x81", true},                       // U+E0001 language tag
      {"\xF3\xA0\x84\x80", true},                       // U+E0100 variation selector
      {"\xFF\xE2\x80\x8B", true},                       // found after a malformed byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_invisible_character(c.text), c.invisible) << c.text;
  }
}

TEST(Utf8, ReadsOneCharacterOrOneMalformedRun) {
  const Utf8Char euro = utf8_char_at("x\xE2\x82\xAC", 1);
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.value, U'\u20AC');
  EXPECT_EQ(euro.length, 3u);
  const Utf8Char cut = utf8_char_at("\xE2\x82", 0);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.value, U'\uFFFD');
  EXPECT_EQ(cut.length, 2u);
}

}  // namespace

namespace {

// A body from outside that goes to a terminal or a model: every control character is shown,
// none acts; the body keeps its line feeds and tabs, and emoji joined by U+200D stay whole.
TEST(Utf8, ControlCharactersInABodyAreShownEscaped) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain caf\xC3\xA9", "plain caf\xC3\xA9"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"a\rb\x7f", "a\\x0db\\x7f"},
      {"next\xC2\x85line \xC2\x9B", "next\\u0085line \\u009b"},
      {"line\n\ttab", "line\n\ttab"},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vrel::escape_controls_keeping_lines(c.text), c.shown) << c.text;
  }
}

}  // namespace
