#include "vrel/inbox.hpp"

#include <utility>
#include <vector>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/spool/mail_wait.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/leave.hpp"

namespace vrel {
namespace {

constexpr const char* kInterrupted = "interrupted while waiting for mail; no message was taken";

Error spool_error(const fs::path& perch, const Error& error) {
  return Error{"cannot read spool: " + error.message + " (" + path_to_text(perch / kSpoolFile) +
               ")"};
}

std::vector<InboxMessage> to_inbox(std::vector<SpoolMessage> taken) {
  std::vector<InboxMessage> messages;
  messages.reserve(taken.size());
  for (auto& message : taken) {
    messages.push_back(InboxMessage{message.id, std::move(message.from), std::move(message.body),
                                    message.created_at});
  }
  return messages;
}

}  // namespace

Result<InboxOutcome> inbox_result(const InboxRequest& request) {
  const std::string& id = request.id;
  const auto perch = perch_dir(id);
  if (!perch || !is_dir(*perch)) return make_error(no_perch_message(id));
  const fs::path vrelery = perch->parent_path();
  const SpoolSelection selection{request.limit, std::nullopt, 0};
  const auto deadline = std::chrono::steady_clock::now() +
                        request.wait.value_or(std::chrono::milliseconds::zero());

  for (;;) {
    // A waiting reader that was stopped before it read takes nothing: its caller is no longer
    // there to receive what it would take. A read without a wait blocks on nothing, so a stop
    // does not concern it (a server whose input ended still answers such a call).
    if (request.wait && request.stop.stop_requested()) return make_error(kInterrupted);
    auto read = request.peek ? spool_peek(id, vrelery, selection)
                             : spool_take(id, vrelery, selection);
    if (!read) return std::unexpected(spool_error(*perch, read.error()));
    if (!read->empty() || !request.wait) return InboxOutcome{id, to_inbox(std::move(*read))};

    auto waited = wait_for_mail(id, vrelery, deadline, selection, request.stop);
    if (!waited) return make_error("cannot wait for mail: " + waited.error().message);
    switch (*waited) {
      case MailWait::Pending:
        continue;  // take it (another reader may be quicker: then wait on)
      case MailWait::TimedOut:
        return InboxOutcome{id, {}};
      case MailWait::Stopped:
        return make_error(kInterrupted);
    }
  }
}

}  // namespace vrel
