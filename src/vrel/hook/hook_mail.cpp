#include "vrel/hook/hook_mail.hpp"

#include "common/session_cache/session_cache.hpp"
#include "common/text/quote.hpp"
#include "common/text/utc_time.hpp"
#include "common/text/utf8.hpp"

namespace vrel {

std::string mail_text(std::string_view id, const std::vector<SpoolMessage>& messages) {
  const std::size_t count = messages.size();
  std::string text = "vrel: " + std::to_string(count) + (count == 1 ? " new message" : " new messages") +
                     " for " + std::string(id) + "\n";
  for (const auto& message : messages) {
    // Senders and bodies come from other programs: a control character (an escape sequence, a
    // carriage return) is shown, never passed on to the terminal or the model as it is.
    const std::string sender =
        message.from.empty() ? "(no sender)" : escape_for_message(message.from);
    text += "\nFrom " + sender + " at " + utc_time_text(message.created_at, ' ', " UTC") + ":\n";
    text += escape_controls_keeping_lines(message.body);
    if (!message.body.ends_with('\n')) text += '\n';
  }
  text += "\n(They are marked read. Answer with: vrel send SENDER \"text\")\n";
  return text;
}

Result<std::size_t> hand_over_mail(Spool& spool, const TextSink& write,
                                   std::optional<std::string_view> claim) {
  // Taken first, atomically: another reader (a second hook, vrel inbox) cannot show the same
  // messages. What cannot be written goes back.
  auto taken = spool.take({}, claim);
  if (!taken) return std::unexpected(taken.error());
  if (taken->empty()) return std::size_t{0};
  if (!write(mail_text(spool.id(), *taken))) {
    std::vector<std::int64_t> ids;
    for (const auto& message : *taken) ids.push_back(message.id);
    if (auto given = spool.give_back(ids); !given) {
      return make_error("cannot write the messages, nor give them back: " + given.error().message);
    }
    return make_error("cannot write the messages; they stay queued");
  }
  return taken->size();
}

Result<std::size_t> hand_over_mail(std::string_view id, const std::filesystem::path& vrelery,
                                   const TextSink& write, std::optional<std::string_view> claim) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return hand_over_mail(*spool, write, claim);
}

std::string hook_claim(std::string_view id) { return "hook:" + std::string(id); }

Result<std::string> session_agent(const HookInput& input) {
  auto id = session_cache_agent(input.session_id);
  if (!id) return make_error("cannot read the session cache: " + id.error().message);
  if (!*id) {
    return make_error("no agent for session " + escape_for_message(input.session_id) +
                      " (the session-start hook has not run for it)");
  }
  return std::move(**id);
}

}  // namespace vrel
