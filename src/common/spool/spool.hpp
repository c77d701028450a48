// The spool: one SQLite database "spool.db" per perch holding the messages that were not handed
// over directly, and the ".has-messages" marker that tells the agent it has mail.
//
// Every function opens its own connection and closes it before returning. Opening a spool creates
// the perch directory and "spool.db" when missing, and adds the columns an older spool lacks.
// Errors are the SQLite or file-system error, passed up unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One queued message as a reader takes it.
struct SpoolMessage {
  std::int64_t id;          // the row id: increasing in the order messages were queued
  std::string from;         // the sender's identifier
  std::string body;
  std::int64_t created_at;  // seconds since 1970
};

// Which pending messages a read takes, oldest first.
struct SpoolSelection {
  std::optional<std::size_t> limit;  // at most this many; none: every one
  std::optional<std::string> from;   // only those from this sender
  std::int64_t after_id = 0;         // only those with a larger row id (see spool_last_id)
};

// Takes the selected pending messages (not delivered, not expired) in row-id order and marks
// them delivered with the delivery time, so that no other reader gets them. In the same write
// transaction it drops rows delivered more than seven days ago and rows that expired
// undelivered. The ".has-messages" marker is removed first and written again when pending
// messages remain afterwards. An error (a spool that is not a database, a lock held past the
// busy timeout) marks nothing. Refuses an invalid identifier.
Result<std::vector<SpoolMessage>> spool_take(std::string_view id,
                                             const std::filesystem::path& vrelery,
                                             const SpoolSelection& selection = {});

// Makes messages that spool_take gave out pending again (for a reader that could not hand them
// on) and writes the ".has-messages" marker. Rows no longer in the spool are skipped.
Status spool_give_back(std::string_view id, const std::filesystem::path& vrelery,
                       std::span<const std::int64_t> message_ids);

// The messages spool_take would take, without marking them, without housekeeping and without
// touching the marker.
Result<std::vector<SpoolMessage>> spool_peek(std::string_view id,
                                             const std::filesystem::path& vrelery,
                                             const SpoolSelection& selection = {});

// The highest row id the spool has ever given (0 for a new spool). Ids are never reused, so a
// caller that remembers it can later select only what arrived after this point (after_id).
Result<std::int64_t> spool_last_id(std::string_view id, const std::filesystem::path& vrelery);

// How long a delivered message is kept before a take drops it.
inline constexpr std::int64_t kDeliveredKeepSeconds = 7 * 24 * 60 * 60;

// Whole seconds since 1970-01-01 UTC; a clock before that is fatal, with exactly the message
// "System clock before UNIX epoch".
std::int64_t unix_now();
// The same for a given reading of the system clock.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace vrel
