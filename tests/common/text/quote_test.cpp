#include <gtest/gtest.h>

#include <string>

#include "common/text/quote.hpp"

namespace {

using namespace vrel;

TEST(Quote, ControlInvisibleAndMalformedCharactersAreEscapedTheRestKept) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"plain bob", "plain bob"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[2J", "esc\\x1B[2J"},
      {"del\x7f", "del\\x7F"},
      {"next\xC2\x85line", "next\\u0085line"},  // C1
      {"al\xE2\x80\x8Bice", "al\\u200Bice"},     // zero-width space
      {"\xE2\x80\xAE" "cba", "\\u202Ecba"},       // right-to-left override
      {"tag\xF3\xA0\x80\x81", "tag\\U000E0001"},
      {"bad\xFF\xFE", "bad\\xFF\\xFE"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"C:\\Users\\me", "C:\\Users\\me"},  // a backslash stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_for_message(c.text), c.shown) << c.text;
    EXPECT_EQ(escape_for_message(c.text).find_first_of("\n\r"), std::string::npos);
  }
  EXPECT_EQ(quote_for_message("a\nb"), "\"a\\nb\"");
}

}  // namespace
