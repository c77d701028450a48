#include "common/text/utc_time.hpp"

#include <chrono>
#include <cstdio>

namespace vrel {

std::string utc_time_text(std::int64_t unix_seconds, char separator, std::string_view zone) {
  using namespace std::chrono;
  const sys_seconds when{seconds{unix_seconds}};
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text + std::string(zone);
}

std::string iso8601_utc_now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  return utc_time_text(now.time_since_epoch().count(), 'T', "Z");
}

}  // namespace vrel
