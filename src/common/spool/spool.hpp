// The spool: one SQLite database "spool.db" per perch holding the messages that were not handed
// over directly, and the ".has-messages" marker that tells the agent it has mail.
//
// Every function opens its own connection and closes it before returning. Errors are the SQLite
// or file-system error, passed up unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/types/error.hpp"

namespace vrel {

struct SpoolStats {
  std::int64_t messages;    // every row
  std::int64_t body_chars;  // summed LENGTH(body): characters, not bytes
};

// Stores one message (created now, never expiring) in the target's spool, then sets the target's
// ".has-messages" marker. Refuses a target that is not a valid agent identifier.
Status spool_enqueue(std::string_view target, std::string_view sender, std::string_view body,
                     const std::filesystem::path& vrelery);

// Messages not delivered and not expired.
Result<std::int64_t> spool_pending_count(std::string_view id, const std::filesystem::path& vrelery);

Result<SpoolStats> spool_stats(std::string_view id, const std::filesystem::path& vrelery);

// Whole seconds since 1970-01-01 UTC; a clock before that is fatal.
std::int64_t unix_now();

}  // namespace vrel
