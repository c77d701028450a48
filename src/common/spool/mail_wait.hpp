// Waiting for mail: blocks until a spool holds a pending message, a deadline passes or a stop is
// requested, without polling.
//
// The wait watches the perch directory for the ".has-messages" marker that every sender writes
// after its message has committed, and on each wake-up asks the spool itself. Because the watch
// is set before the first look into the spool, a message that arrives in between still wakes
// it. The spool is also asked again every 30 seconds as a safety net, for a sender that died
// between its commit and its marker, or a notification the system dropped. Nothing is marked:
// the caller takes the mail afterwards (and may find that another reader was quicker).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/dir_watch.hpp"
#include "common/spool/spool.hpp"
#include "vrel/error.hpp"

namespace vrel {

enum class MailWait {
  Pending,       // a selected message is pending
  TimedOut,      // the deadline passed with nothing pending
  Stopped,       // a stop was requested (Ctrl-C, a cancelled request)
  FileChanged,   // one of MailWaitOptions::other_files may have changed
  ProcessEnded,  // MailWaitOptions::until_process_ends has ended
};

// How often the spool is asked again while no notification comes.
inline constexpr std::chrono::milliseconds kMailRecheckInterval{30000};

struct MailWaitOptions {
  // Other files in the perch whose change ends the wait with FileChanged (the caller looks at
  // them again; a wake-up may be spurious).
  std::vector<std::string> other_files;
  // A process whose end ends the wait with ProcessEnded.
  std::optional<std::uint32_t> until_process_ends;
};

// A watch for mail on one spool, kept for as many waits as its reader makes: setting a watch up,
// and above all closing it (the system's notification teardown can take milliseconds), costs
// more than a wait's own work, so a reader that prints what it took keeps the watch until after
// the print. The spool must outlive the watch.
class MailWatch {
 public:
  // Starts watching the spool's perch. Errors: the system's when the directory cannot be
  // watched; "the perch of ID was removed" when it is gone.
  static Result<MailWatch> open(Spool& spool, const MailWaitOptions& options = {});

  // Waits for a pending message that `selection` (its sender and after_id; the limit plays no
  // part) would take. Answers Pending at once when there is one already; a deadline in the past
  // makes it look just once. Errors: the spool's; the system's; "the perch of ID was removed"
  // once the agent's perch is gone (the agent was stopped: nobody is going to send it mail
  // there).
  Result<MailWait> wait(std::chrono::steady_clock::time_point deadline,
                        const SpoolSelection& selection = {}, std::stop_token stop = {});

 private:
  MailWatch(Spool& spool, DirWatch watch, bool other_files)
      : spool_(&spool), watch_(std::move(watch)), other_files_(other_files) {}

  Spool* spool_;
  DirWatch watch_;
  bool other_files_;
};

// One wait with a watch of its own.
Result<MailWait> wait_for_mail(Spool& spool, std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection = {}, std::stop_token stop = {},
                               const MailWaitOptions& options = {});

// The same on a spool opened for the wait (the perch must exist) and closed afterwards.
Result<MailWait> wait_for_mail(std::string_view id, const std::filesystem::path& vrelery,
                               std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection = {},
                               std::stop_token stop = {});

// "the perch of ID was removed (the agent was stopped)".
std::string perch_removed_message(std::string_view id);

}  // namespace vrel
