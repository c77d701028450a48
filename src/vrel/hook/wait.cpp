#include "vrel/hook/wait.hpp"

#include <charconv>
#include <string>

#include "common/fs/fs.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/process.hpp"
#include "common/spool/mail_wait.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/leave.hpp"

namespace vrel {
namespace {

std::optional<std::string> read_waiter(const fs::path& pid_file) {
  auto text = read_text_file(pid_file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Removes the pid file when it still names `me`. Between the read and the removal a newer waiter
// may write its own, which this removes: that waiter then finds its file gone and writes it
// again (see hook_wait), so it is never left without one for long.
void remove_if_ours(const fs::path& pid_file, const std::string& me) {
  if (read_waiter(pid_file) == me) (void)remove_file(pid_file);
}

}  // namespace

Result<WaitEnd> hook_wait(const HookInput& input, std::chrono::milliseconds timeout,
                          const WaitHost& host, const TextSink& out) {
  const auto id = session_agent(input);
  if (!id) return std::unexpected(id.error());
  const auto perch = perch_dir(*id);
  if (!perch || !is_dir(*perch)) return make_error(no_perch_message(*id));
  auto spool = Spool::open(*id, perch->parent_path(), PerchCreation::Never);
  if (!spool) return make_error("cannot read spool: " + spool.error().message);
  const std::string claim = hook_claim(*id);
  // The Stop event ends a turn: whatever the hooks showed before it has reached the model.
  if (auto confirmed = spool->settle_claims(claim, ClaimSettlement::Confirm); !confirmed) {
    return make_error("cannot confirm the messages shown: " + confirmed.error().message);
  }
  if (host.mode == HostMode::OneShot) return WaitEnd::NotWoken;

  const fs::path pid_file = *perch / path_from_utf8(kHookWaitPidFile);
  const std::string me = std::to_string(current_process_id());
  if (auto written = replace_file(pid_file, me); !written) return std::unexpected(written.error());
  auto end = [&](WaitEnd how) {
    if (how != WaitEnd::Replaced) remove_if_ours(pid_file, me);
    return how;
  };

  MailWaitOptions options;
  options.other_files.emplace_back(kHookWaitPidFile);
  options.until_process_ends = host.pid;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto waited = wait_for_mail(*spool, deadline, {}, {}, options);
    if (!waited) {
      remove_if_ours(pid_file, me);
      return make_error("cannot wait for mail: " + waited.error().message);
    }
    const auto waiter = read_waiter(pid_file);
    if (!waiter) {
      if (auto written = replace_file(pid_file, me); !written) {
        return std::unexpected(written.error());
      }
    } else if (*waiter != me) {
      return end(WaitEnd::Replaced);
    }
    switch (*waited) {
      case MailWait::ProcessEnded:
        return end(WaitEnd::HostEnded);
      case MailWait::TimedOut:
        return end(WaitEnd::TimedOut);
      case MailWait::Pending: {
        // Mail for a host that has gone would be shown to nobody: leave it pending.
        if (host.pid && !process_alive(*host.pid)) return end(WaitEnd::HostEnded);
        auto shown = hand_over_mail(*spool, out, claim);
        if (!shown) {
          remove_if_ours(pid_file, me);
          return std::unexpected(shown.error());
        }
        if (*shown > 0) return end(WaitEnd::Mail);
        break;  // another reader was quicker: wait on
      }
      case MailWait::FileChanged:
      case MailWait::Stopped:
        break;
    }
  }
}

void remove_stale_waiter_file(const fs::path& perch) {
  const fs::path pid_file = perch / path_from_utf8(kHookWaitPidFile);
  const auto text = read_waiter(pid_file);
  if (!text) return;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), pid);
  const bool names_a_process = error == std::errc() && end == text->data() + text->size();
  if (!names_a_process || !process_alive(pid)) (void)remove_file(pid_file);
}

}  // namespace vrel
