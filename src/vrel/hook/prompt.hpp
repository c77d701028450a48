// The UserPromptSubmit hook: mail that arrived is put before the model with the user's prompt.
#pragma once

#include "common/base/error.hpp"
#include "vrel/hook/hook_input.hpp"
#include "vrel/hook/hook_mail.hpp"

namespace vrel {

// Finds the session's agent and, when messages are pending, writes them to `out` and marks them
// delivered (see hand_over_mail). Nothing pending writes nothing and costs one read of the
// session cache and one count in the spool.
Status hook_prompt(const HookInput& input, const TextSink& out);

}  // namespace vrel
