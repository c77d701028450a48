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

}  // namespace

namespace {

// Text from outside that goes to a terminal or a model: every control character is shown, none
// acts; a body keeps its line feeds and tabs.
TEST(Utf8, ControlCharactersAreShownEscaped) {
  const struct {
    const char* text;
    bool keep_line_breaks;
    const char* shown;
  } cases[] = {
      {"plain caf\xC3\xA9", false, "plain caf\xC3\xA9"},
      {"\x1b[2Jclear", false, "\\x1b[2Jclear"},
      {"a\rb\x7f", false, "a\\x0db\\x7f"},
      {"next\xC2\x85line \xC2\x9B", false, "next\\u0085line \\u009b"},
      {"line\n\ttab", false, "line\\x0a\\x09tab"},
      {"line\n\ttab\r", true, "line\n\ttab\\x0d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vrel::escape_control_characters(c.text, c.keep_line_breaks), c.shown) << c.text;
  }
}

}  // namespace
