// Unix times as UTC calendar text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/text/utc_time.hpp"

namespace vrel {
namespace {

TEST(UtcTimeText, WritesTheCalendarDateAndTimeInEitherForm) {
  const struct {
    std::int64_t unix_seconds;
    char separator;
    const char* zone;
    const char* text;
  } cases[] = {
      {0, 'T', "Z", "1970-01-01T00:00:00Z"},
      {1797418400, 'T', "Z", "2026-12-16T10:53:20Z"},
      {1797418400, ' ', " UTC", "2026-12-16 10:53:20 UTC"},
      {951868799, 'T', "Z", "2000-02-29T23:59:59Z"},  // a leap day, the last second
      {-1, 'T', "Z", "1969-12-31T23:59:59Z"},          // before the epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_time_text(c.unix_seconds, c.separator, c.zone), c.text) << c.unix_seconds;
  }
}

TEST(UtcTimeText, NowIsIso8601OfTheCurrentSecond) {
  using namespace std::chrono;
  const auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
  const std::string now = iso8601_utc_now();
  const auto after = floor<seconds>(system_clock::now()).time_since_epoch().count();
  EXPECT_TRUE(now == utc_time_text(before, 'T', "Z") || now == utc_time_text(after, 'T', "Z"))
      << now;
}

}  // namespace
}  // namespace vrel
