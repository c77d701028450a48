// Line splitting (the session cache's line rule, git's output) and joining.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/text/lines.hpp"

namespace vrel {
namespace {

TEST(Lines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},   // a carriage return inside a line stays
      {"last\r", {"last\r"}},  // and so does one that no line feed follows
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(Lines, JoinsWithTheSeparatorBetweenItems) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"pulses"}, ", "), "pulses");
  EXPECT_EQ(join({"pulses", "logs_latest"}, ", "), "pulses, logs_latest");
}

}  // namespace
}  // namespace vrel
