// Messages as a hook shows them to the model, and handing them over so that none is lost.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/error.hpp"
#include "common/spool/spool.hpp"
#include "vrel/hook/hook_input.hpp"

namespace vrel {

// Writes text to a stream the host reads; false when it could not be written.
using TextSink = std::function<bool(std::string_view text)>;

// "vrel: N new message(s) for ID", then for each message, oldest first, a line
// "From SENDER at YYYY-MM-DD HH:MM:SS UTC:" and its body, and a closing hint how to answer.
std::string mail_text(std::string_view id, const std::vector<SpoolMessage>& messages);

// Takes the agent's pending messages (under `claim` when given: they then wait for the claim to
// be settled) and shows them through `write`: each message goes to one reader once, and a
// message whose text could not be written is given back (pending again). Gives how many were
// shown, 0 when none was pending. Errors: the spool's, or a failed write (nothing kept taken).
Result<std::size_t> hand_over_mail(Spool& spool, const TextSink& write,
                                   std::optional<std::string_view> claim = std::nullopt);
Result<std::size_t> hand_over_mail(std::string_view id, const std::filesystem::path& vrelery,
                                   const TextSink& write,
                                   std::optional<std::string_view> claim = std::nullopt);

// The claim under which the hooks of agent `id` take the messages they show: "hook:" and the
// identifier. A message stays claimed until the session's next hook event confirms that the
// model had it (the next prompt, or the end of the turn), and is given back (pending again) when
// the session ends first or a new session of the agent starts. One label per agent, so that a
// later session can settle what an earlier one left.
std::string hook_claim(std::string_view id);

// The agent the session cache maps the hook's session to. The error says none is mapped (the
// session-start hook has not run for this session) or the cache cannot be read.
Result<std::string> session_agent(const HookInput& input);

}  // namespace vrel
