// The spool: one SQLite database "spool.db" per perch holding the messages that were not handed
// over directly, and the ".has-messages" marker that tells the agent it has mail.
//
// Every function opens its own connection and closes it before returning. Opening a spool creates
// the perch directory and "spool.db" when missing, and adds the columns an older spool lacks.
// Errors are the SQLite or file-system error, passed up unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/base/error.hpp"

namespace vrel {

struct SpoolStats {
  std::int64_t messages;    // every row
  std::int64_t body_chars;  // summed LENGTH(body): characters, not bytes
};

// Stores one message (created now, never expiring) in the target's spool, then sets the target's
// ".has-messages" marker. Refuses a target that is not a valid agent identifier.
Status spool_enqueue(std::string_view target, std::string_view sender, std::string_view body,
                     const std::filesystem::path& vrelery);

// Messages not delivered and not expired. Refuses an id that is not a valid agent identifier.
Result<std::int64_t> spool_pending_count(std::string_view id, const std::filesystem::path& vrelery);
// The same count as of `now` (seconds since 1970) instead of the clock: a message still counts in
// the second in which it expires.
Result<std::int64_t> spool_pending_count(std::string_view id, const std::filesystem::path& vrelery,
                                         std::int64_t now);

// Every row counted, delivered and expired ones included. Refuses an invalid identifier.
Result<SpoolStats> spool_stats(std::string_view id, const std::filesystem::path& vrelery);

// Whole seconds since 1970-01-01 UTC; a clock before that is fatal, with exactly the message
// "System clock before UNIX epoch".
std::int64_t unix_now();
// The same for a given reading of the system clock.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace vrel
