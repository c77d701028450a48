// What a hook knows about the host that runs it: its process and how it was started.
//
// The host (Claude Code) gives its hooks its own process id in CLAUDE_PID and its entry point in
// CLAUDE_CODE_ENTRYPOINT ("cli" for an interactive terminal session; "sdk-cli" for every headless
// run, one-shot or held open). A headless run is started with -p (--print); it stays open for
// more prompts only when they come as a stream on its standard input (--input-format
// stream-json). In a one-shot run the host ends after its answer, but first waits up to 30
// seconds for every background hook still running, and then kills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/env.hpp"

namespace vrel {

enum class HostMode {
  Interactive,  // a terminal session: it waits for the person, and can be woken
  HeldOpen,     // headless, reading prompts from standard input: it can be woken
  OneShot,      // headless with one prompt: it ends after its answer and cannot be woken
  Unknown,      // the host could not be asked: taken as one that can be woken
};

// The host's process: CLAUDE_PID when it holds a process id, else the parent of our parent (the
// host runs a hook through a shell), else our parent. Nothing when none of them can be told.
std::optional<std::uint32_t> host_process_id(const EnvLookup& env);

// The mode for an entry point (CLAUDE_CODE_ENTRYPOINT; none when unset) and the host's
// arguments (none when they cannot be read). "cli" is Interactive; otherwise -p or --print makes
// it headless, HeldOpen with "--input-format stream-json" (or "--input-format=stream-json"),
// else OneShot; without them it is Interactive.
HostMode host_mode(const std::optional<std::string>& entry_point,
                   const std::optional<std::vector<std::string>>& host_arguments);

// The same for the running host, looked up through `env` and the host's process.
HostMode current_host_mode(const EnvLookup& env);

}  // namespace vrel
