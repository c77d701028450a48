#include "vrel/hook/hook_mail.hpp"

#include "common/session_cache/session_cache.hpp"
#include "common/text/utc_time.hpp"

namespace vrel {

std::string mail_text(std::string_view id, const std::vector<SpoolMessage>& messages) {
  const std::size_t count = messages.size();
  std::string text = "vrel: " + std::to_string(count) + (count == 1 ? " new message" : " new messages") +
                     " for " + std::string(id) + "\n";
  for (const auto& message : messages) {
    const std::string sender = message.from.empty() ? "(no sender)" : message.from;
    text += "\nFrom " + sender + " at " + utc_time_text(message.created_at, ' ', " UTC") + ":\n";
    text += message.body;
    if (!message.body.ends_with('\n')) text += '\n';
  }
  text += "\n(They are marked read. Answer with: vrel send SENDER \"text\")\n";
  return text;
}

Result<std::size_t> hand_over_mail(std::string_view id, const std::filesystem::path& vrelery,
                                   const TextSink& write) {
  auto pending = spool_peek(id, vrelery);
  if (!pending) return std::unexpected(pending.error());
  if (pending->empty()) return std::size_t{0};
  if (!write(mail_text(id, *pending))) {
    return make_error("cannot write the messages; they stay queued");
  }
  // The ones just shown: a take of the same count from the first of them on.
  const SpoolSelection shown{pending->size(), std::nullopt, pending->front().id - 1};
  auto taken = spool_take(id, vrelery, shown);
  if (!taken) return std::unexpected(taken.error());
  std::vector<SpoolMessage> unseen;
  for (auto& message : *taken) {
    const bool seen = std::any_of(pending->begin(), pending->end(), [&](const SpoolMessage& m) {
      return m.id == message.id;
    });
    if (!seen) unseen.push_back(std::move(message));
  }
  if (!unseen.empty() && !write(mail_text(id, unseen))) {
    return make_error("cannot write the messages just taken");
  }
  return pending->size() + unseen.size();
}

Result<std::string> session_agent(const HookInput& input) {
  auto id = session_cache_agent(input.session_id);
  if (!id) return make_error("cannot read the session cache: " + id.error().message);
  if (!*id) {
    return make_error("no agent for session " + input.session_id +
                      " (the session-start hook has not run for it)");
  }
  return std::move(**id);
}

}  // namespace vrel
