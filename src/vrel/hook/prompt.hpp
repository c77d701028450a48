// The UserPromptSubmit hook: mail that arrived is put before the model with the user's prompt.
#pragma once

#include "vrel/error.hpp"
#include "vrel/hook/hook_input.hpp"
#include "vrel/hook/hook_mail.hpp"

namespace vrel {

// Finds the session's agent, confirms what its hooks showed before (see hook_claim) and, when
// messages are pending, takes them under the agent's hook claim and writes them to `out` (see
// hand_over_mail). Nothing pending writes nothing.
Status hook_prompt(const HookInput& input, const TextSink& out);

}  // namespace vrel
