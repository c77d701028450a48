// The Stop hook that runs in the background: an idle session is woken when mail arrives.
#pragma once

#include <chrono>

#include "common/base/error.hpp"
#include "vrel/hook/hook_input.hpp"
#include "vrel/hook/hook_mail.hpp"

namespace vrel {

// How long the hook waits when not told otherwise.
inline constexpr std::chrono::seconds kHookWaitDefaultTimeout{3000};

// The file in a perch that names the process of the agent's current waiter.
inline constexpr std::string_view kHookWaitPidFile = ".hook-wait.pid";

enum class WaitEnd {
  Mail,      // messages were written and marked delivered
  TimedOut,  // nothing came in time
  Replaced,  // a newer waiter for the same agent took over
};

// Finds the session's agent, records this process as its waiter and waits up to `timeout` for
// mail. When some arrives it is written to `out` and then marked delivered (see hand_over_mail).
// Only one waiter per agent: each one checks now and then, and before taking any mail, that the
// pid file still names it, and ends quietly (Replaced) when a newer waiter has written its own.
Result<WaitEnd> hook_wait(const HookInput& input, std::chrono::milliseconds timeout,
                          const TextSink& out);

}  // namespace vrel
