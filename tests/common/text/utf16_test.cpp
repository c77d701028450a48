// UTF-8 <-> UTF-16, as used at every Windows system call.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text/utf16.hpp"

namespace vrel {
namespace {

struct RoundTrip {
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf16, ConvertsBothWaysAcrossThePlanes) {
  const RoundTrip cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},                 // two-byte sequences
      {"\xE2\x86\x92", u"\u2192"},                              // three bytes
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},     // a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},     // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8_strict(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
}

TEST(Utf16, UnpairedSurrogatesFailStrictlyAndAreReplacedOneByOne) {
  // A lone high surrogate in the middle, a lone low one at the end, and a reversed pair: every
  // other character of the name survives the lossy conversion.
  const std::u16string name{u'a', 0xD800, u'l', u'i', 0xDC00, 0xD800, u'e', 0xDC01};
  EXPECT_EQ(utf16_to_utf8_strict(name), std::nullopt);
  EXPECT_EQ(utf16_to_utf8_lossy(name),
            "a\xEF\xBF\xBDli\xEF\xBF\xBD\xEF\xBF\xBD" "e\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vrel
