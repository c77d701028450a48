#include "common/spool/mail_wait.hpp"

#include <algorithm>
#include <string>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/dir_watch.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {

std::string perch_removed_message(std::string_view id) {
  return "the perch of " + std::string(id) + " was removed (the agent was stopped)";
}

Result<MailWait> wait_for_mail(Spool& spool, std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection, std::stop_token stop,
                               const MailWaitOptions& options) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> names{std::string(kHasMessagesMarker)};
  names.insert(names.end(), options.other_files.begin(), options.other_files.end());
  // The watch is set before the spool is asked, so a marker written after the answer wakes us.
  auto watch = DirWatch::open(spool.perch(), names);
  if (!watch) {
    if (!is_plain_dir(spool.perch())) return make_error(perch_removed_message(spool.id()));
    return std::unexpected(watch.error());
  }
  if (options.until_process_ends) watch->watch_process(*options.until_process_ends);
  const std::stop_callback wake_on_stop(stop, [&watch] { watch->wake(); });

  bool changed = false;
  for (;;) {
    if (stop.stop_requested()) return MailWait::Stopped;
    if (!is_plain_dir(spool.perch())) return make_error(perch_removed_message(spool.id()));
    auto pending = spool.has_pending(selection);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return MailWait::Pending;
    if (changed && !options.other_files.empty()) return MailWait::FileChanged;
    const auto now = Clock::now();
    if (now >= deadline) return MailWait::TimedOut;
    const auto slice = std::min<Clock::duration>(deadline - now, kMailRecheckInterval);
    auto woke = watch->wait(std::chrono::ceil<std::chrono::milliseconds>(slice));
    if (!woke) return std::unexpected(woke.error());
    if (*woke == WatchWake::ProcessEnded) return MailWait::ProcessEnded;
    // Changed, Woken or TimedOut alike: look again (the stop is checked first).
    changed = *woke == WatchWake::Changed;
  }
}

Result<MailWait> wait_for_mail(std::string_view id, const std::filesystem::path& vrelery,
                               std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection, std::stop_token stop) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return wait_for_mail(*spool, deadline, selection, stop);
}

}  // namespace vrel
