#include "common/spool/mail_wait.hpp"

#include <algorithm>
#include <string>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/path_text.hpp"
#include "common/text/quote.hpp"

namespace vrel {

std::string perch_removed_message(std::string_view id) {
  return "the perch of " + escape_for_message(id) + " was removed (the agent was stopped)";
}

Result<MailWatch> MailWatch::open(Spool& spool, const MailWaitOptions& options) {
  std::vector<std::string> names{std::string(kHasMessagesMarker)};
  names.insert(names.end(), options.other_files.begin(), options.other_files.end());
  auto watch = DirWatch::open(spool.perch(), names);
  if (!watch) {
    if (!is_plain_dir(spool.perch())) return make_error(perch_removed_message(spool.id()));
    return std::unexpected(watch.error());
  }
  if (options.until_process_ends) watch->watch_process(*options.until_process_ends);
  return MailWatch(spool, std::move(*watch), !options.other_files.empty());
}

Result<MailWait> MailWatch::wait(std::chrono::steady_clock::time_point deadline,
                                 const SpoolSelection& selection, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const std::stop_callback wake_on_stop(stop, [this] { watch_.wake(); });
  bool changed = false;
  for (;;) {
    if (stop.stop_requested()) return MailWait::Stopped;
    if (!is_plain_dir(spool_->perch())) return make_error(perch_removed_message(spool_->id()));
    // The watch was set before this look, so a marker written after it wakes the wait below.
    auto pending = spool_->has_pending(selection);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return MailWait::Pending;
    if (changed && other_files_) return MailWait::FileChanged;
    const auto now = Clock::now();
    if (now >= deadline) return MailWait::TimedOut;
    const auto slice = std::min<Clock::duration>(deadline - now, kMailRecheckInterval);
    auto woke = watch_.wait(std::chrono::ceil<std::chrono::milliseconds>(slice));
    if (!woke) return std::unexpected(woke.error());
    if (*woke == WatchWake::ProcessEnded) return MailWait::ProcessEnded;
    // Changed, Woken or TimedOut alike: look again (the stop is checked first).
    changed = *woke == WatchWake::Changed;
  }
}

Result<MailWait> wait_for_mail(Spool& spool, std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection, std::stop_token stop,
                               const MailWaitOptions& options) {
  auto watch = MailWatch::open(spool, options);
  if (!watch) return std::unexpected(watch.error());
  return watch->wait(deadline, selection, stop);
}

Result<MailWait> wait_for_mail(std::string_view id, const std::filesystem::path& vrelery,
                               std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection, std::stop_token stop) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return wait_for_mail(*spool, deadline, selection, stop);
}

}  // namespace vrel
