#include "vrel/hook/hook_mail.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/session_cache/session_cache.hpp"

namespace vrel {
namespace {

// "2026-12-16 10:53:20 UTC"
std::string utc_time_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds when{seconds{unix_seconds}};
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

std::string mail_text(std::string_view id, const std::vector<SpoolMessage>& messages) {
  const std::size_t count = messages.size();
  std::string text = "vrel: " + std::to_string(count) + (count == 1 ? " new message" : " new messages") +
                     " for " + std::string(id) + "\n";
  for (const auto& message : messages) {
    const std::string sender = message.from.empty() ? "(no sender)" : message.from;
    text += "\nFrom " + sender + " at " + utc_time_text(message.created_at) + ":\n";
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
