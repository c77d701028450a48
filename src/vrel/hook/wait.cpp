#include "vrel/hook/wait.hpp"

#include <algorithm>
#include <string>

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/spool/mail_wait.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/leave.hpp"

namespace vrel {
namespace {

// How often a waiter looks whether a newer one has taken over.
constexpr std::chrono::milliseconds kWaiterCheckInterval{1000};

// True while the pid file names this process. A file that is gone or unreadable names nobody.
bool still_the_waiter(const fs::path& pid_file, const std::string& me) {
  const auto text = read_text_file(pid_file);
  return text && *text == me;
}

}  // namespace

Result<WaitEnd> hook_wait(const HookInput& input, std::chrono::milliseconds timeout,
                          const TextSink& out) {
  const auto id = session_agent(input);
  if (!id) return std::unexpected(id.error());
  const auto perch = perch_dir(*id);
  if (!perch || !is_dir(*perch)) return make_error(no_perch_message(*id));
  const fs::path vrelery = perch->parent_path();

  // The pid file is never removed, only overwritten by the next waiter: removing it could take
  // away the file a newer waiter has just written.
  const fs::path pid_file = *perch / path_from_utf8(kHookWaitPidFile);
  const std::string me = std::to_string(current_process_id());
  if (auto written = replace_file(pid_file, me); !written) return std::unexpected(written.error());

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto slice_end =
        std::min(deadline, std::chrono::steady_clock::now() + kWaiterCheckInterval);
    auto waited = wait_for_mail(*id, vrelery, slice_end);
    if (!waited) return make_error("cannot wait for mail: " + waited.error().message);
    if (!still_the_waiter(pid_file, me)) return WaitEnd::Replaced;
    if (*waited == MailWait::Pending) {
      auto shown = hand_over_mail(*id, vrelery, out);
      if (!shown) return std::unexpected(shown.error());
      if (*shown > 0) return WaitEnd::Mail;
      continue;  // another reader was quicker: wait on
    }
    if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::TimedOut;
  }
}

}  // namespace vrel
