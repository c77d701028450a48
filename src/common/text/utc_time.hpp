// Unix times written as UTC calendar text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

// The time as "YYYY-MM-DD" `separator` "hh:mm:ss" followed by `zone`, whole seconds:
// ('T', "Z") gives ISO 8601 ("2026-12-16T10:53:20Z"), (' ', " UTC") "2026-12-16 10:53:20 UTC".
std::string utc_time_text(std::int64_t unix_seconds, char separator, std::string_view zone);

// The current time as ISO 8601 in UTC, whole seconds.
std::string iso8601_utc_now();

}  // namespace vrel
