#include "common/spool/mail_wait.hpp"

#include <algorithm>
#include <string>

#include "common/base/layout_names.hpp"
#include "common/platform/dir_watch.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {
namespace {

Result<bool> has_mail(std::string_view id, const std::filesystem::path& vrelery,
                      SpoolSelection selection) {
  selection.limit = 1;
  auto found = spool_peek(id, vrelery, selection);
  if (!found) return std::unexpected(found.error());
  return !found->empty();
}

}  // namespace

Result<MailWait> wait_for_mail(std::string_view id, const std::filesystem::path& vrelery,
                               std::chrono::steady_clock::time_point deadline,
                               const SpoolSelection& selection, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // The watch is set before the spool is asked, so a marker written after the answer wakes us.
  auto watch = DirWatch::open(vrelery / path_from_utf8(id), std::string(kHasMessagesMarker));
  if (!watch) return std::unexpected(watch.error());
  const std::stop_callback wake_on_stop(stop, [&watch] { watch->wake(); });

  for (;;) {
    if (stop.stop_requested()) return MailWait::Stopped;
    auto pending = has_mail(id, vrelery, selection);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return MailWait::Pending;
    const auto now = Clock::now();
    if (now >= deadline) return MailWait::TimedOut;
    const auto slice = std::min<Clock::duration>(deadline - now, kMailRecheckInterval);
    auto woke = watch->wait(std::chrono::ceil<std::chrono::milliseconds>(slice));
    if (!woke) return std::unexpected(woke.error());
    // Changed, Woken or TimedOut alike: look again (the stop is checked first).
  }
}

}  // namespace vrel
