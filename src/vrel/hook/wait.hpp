// The Stop hook that runs in the background: an idle session is woken when mail arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "vrel/error.hpp"
#include "vrel/hook/hook_input.hpp"
#include "vrel/hook/hook_mail.hpp"
#include "vrel/hook/host_session.hpp"

namespace vrel {

// The time-out `vrel hook install` registers for the waiting hook: the longest whole number of
// seconds a JavaScript timer holds (2^31 - 1 ms, about 24.8 days). The host accepts any positive
// time-out and kills the hook when it passes.
inline constexpr std::chrono::seconds kHookWaitRegisteredTimeout{2147483};

// How long the waiter waits when not told otherwise: a minute less than the host allows it, so
// that it ends by itself, cleaning up, before the host would kill it.
inline constexpr std::chrono::seconds kHookWaitDefaultTimeout =
    kHookWaitRegisteredTimeout - std::chrono::seconds(60);

// The file in a perch that names the process of the agent's current waiter.
inline constexpr std::string_view kHookWaitPidFile = ".hook-wait.pid";

enum class WaitEnd {
  Mail,       // messages were written, taken under the agent's hook claim
  TimedOut,   // nothing came in time
  Replaced,   // a newer waiter for the same agent took over
  HostEnded,  // the host process ended (killed, or gone without ending the waiter)
  NotWoken,   // a one-shot host: it cannot be woken, so nothing was waited for
};

// What the waiter needs to know about its host.
struct WaitHost {
  HostMode mode = HostMode::Unknown;
  std::optional<std::uint32_t> pid;  // the host's process, watched while waiting
};

// Finds the session's agent and confirms the messages its hooks showed before (the turn that
// just ended had them). For a one-shot host it ends there (NotWoken). Otherwise it records this
// process as the agent's waiter and waits up to `timeout` for mail, sleeping on the perch's
// notifications (the spool is asked again every 30 s at most). When mail arrives while the host
// lives, it is taken under the agent's hook claim and written to `out`; it stays taken until the
// session's next hook event confirms it, or its end gives it back. Only one waiter per agent:
// a waiter whose pid file names another process ends (Replaced); one whose file was removed
// writes it again. The waiter ends without taking mail once its host has ended. On every end
// but Replaced the pid file is removed when it still names this process.
Result<WaitEnd> hook_wait(const HookInput& input, std::chrono::milliseconds timeout,
                          const WaitHost& host, const TextSink& out);

// Removes the agent's waiter pid file when the process it names is no longer alive (a waiter
// killed with its host cannot remove its own). Failures are not reported: a stale file only
// names a process that is gone.
void remove_stale_waiter_file(const std::filesystem::path& perch);

}  // namespace vrel
