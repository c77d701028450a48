// Waiting for mail: blocks until a spool holds a pending message, a deadline passes or a stop is
// requested, without polling.
//
// The wait watches the perch directory for the ".has-messages" marker that every sender writes
// after its message has committed, and on each wake-up asks the spool itself. Because the watch
// is set before the first look into the spool, a message that arrives in between still wakes
// it. The spool is also asked again every few seconds as a safety net, for a sender that died
// between its commit and its marker, or a notification the system dropped. Nothing is marked:
// the caller takes the mail afterwards (and may find that another reader was quicker).
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "common/base/error.hpp"
#include "common/spool/spool.hpp"

namespace vrel {

enum class MailWait {
  Pending,   // a selected message is pending
  TimedOut,  // the deadline passed with nothing pending
  Stopped,   // a stop was requested (Ctrl-C, a cancelled request)
};

// How often the spool is asked again while no notification comes.
inline constexpr std::chrono::milliseconds kMailRecheckInterval{2000};

// Waits for a pending message that `selection` (its sender and after_id; the limit plays no
// part) would take from the spool of agent `id`. The perch must exist. Answers Pending at once
// when there is one already; a deadline in the past makes it look just once. The error is the
// spool's, or the system's when the directory cannot be watched.
Result<MailWait> wait_for_mail(std::string_view id, const std::filesystem::path& vrelery,
                               std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection = {},
                               std::stop_token stop = {});

}  // namespace vrel
