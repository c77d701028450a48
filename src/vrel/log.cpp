#include "vrel/log.hpp"

#include <string>
#include <vector>

#include "common/base/layout_names.hpp"
#include "common/platform/dir_tree_watch.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {

std::vector<std::string> spool_change_names() {
  const std::string spool(kSpoolFile);
  return {std::string(kHasMessagesMarker), spool, spool + "-wal"};
}

LogMessage log_message(const HistoryMessage& message) {
  return LogMessage{message.id,   message.to,         message.from,
                    message.body, message.created_at, message.delivered_at};
}

Status log_messages(const LogRequest& request, const LogSink& sink, const LogProblem& problem) {
  const fs::path vrelery = vrelery_dir();
  HistoryReader reader(vrelery, request.filter, problem);
  // The watch is set before the first read, so a message queued while it runs still wakes the
  // follower, which then finds it among the new ones.
  std::optional<DirTreeWatch> watch;
  if (request.follow) {
    auto opened = DirTreeWatch::open(vrelery, spool_change_names());
    if (!opened) return std::unexpected(opened.error());
    watch = std::move(*opened);
  }
  bool open = true;
  const auto visit = [&](const HistoryMessage& message) {
    open = sink(log_message(message));
    return open;
  };
  reader.read(visit, request.limit);
  if (!request.follow) return {};
  const std::stop_callback wake_on_stop(request.stop, [&watch] { watch->wake(); });
  while (open && !request.stop.stop_requested()) {
    auto woke = watch->wait(kLogRecheckInterval);
    if (!woke) return std::unexpected(woke.error());
    if (request.stop.stop_requested()) break;
    reader.read_new(visit);
  }
  return {};
}

}  // namespace vrel
