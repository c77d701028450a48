#include "vrel/hook/session_start.hpp"

#include <cstdint>

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/session_cache/session_cache.hpp"
#include "vrel/hook/agent_name.hpp"
#include "vrel/hook/session_env.hpp"
#include "vrel/join.hpp"
#include "vrel/list.hpp"
#include "vrel/liveness.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

// The host runs a hook as a shell command: host -> shell -> vrel. The agent is meant to count as
// running exactly while the session lives, so the process to record is the host, our parent's
// parent; our parent, the shell, ends as soon as the hook is done. (A shell that runs a single
// command by replacing itself makes the host our parent and its parent the terminal's shell,
// which lives at least as long as the session; the session-end hook takes the agent offline
// either way.) When the system cannot tell, the nearest process it knows is used.
std::optional<std::uint32_t> host_process_id() {
  const auto shell = parent_process_id(current_process_id());
  if (!shell) return std::nullopt;
  const auto host = parent_process_id(*shell);
  if (host && *host != 0) return host;
  return shell;
}

bool running_agent(std::string_view id) {
  const auto perch = perch_dir(id);
  return perch && agent_running(*perch);
}

Result<std::string> choose_id(const HookInput& input, const std::optional<std::string>& requested) {
  if (requested) return *requested;
  auto cached = session_cache_agent(input.session_id);
  if (!cached) return make_error("cannot read the session cache: " + cached.error().message);
  if (*cached) return std::move(**cached);
  return derive_agent_id_for_dir(path_from_utf8(input.cwd), running_agent);
}

std::string context_text(const JoinOutcome& joined) {
  std::string text = "You are the agent \"" + joined.id + "\" on vrel, the local messaging between "
                     "coding agents on this machine ($VREL holds your identifier).\n";
  std::string others;
  for (const auto& agent : list_result(true, false, false).online) {
    if (agent.id == joined.id) continue;
    others += others.empty() ? "" : ", ";
    others += agent.id;
  }
  text += "Agents online: " + (others.empty() ? std::string("none besides you") : others) + ".\n";
  text += "Messages waiting for you: " + std::to_string(joined.pending) +
          (joined.pending > 0 ? " (read them with vrel inbox).\n" : ".\n");
  text +=
      "Commands:\n"
      "  vrel send ID \"text\"   send a message to agent ID\n"
      "  vrel inbox           read your messages (marks them read)\n"
      "  vrel list            the agents present and their waiting messages\n"
      "New messages are shown to you when they arrive.\n";
  return text;
}

}  // namespace

Result<std::string> hook_session_start(const HookInput& input,
                                       const std::optional<std::string>& requested_id,
                                       const EnvLookup& env) {
  auto id = choose_id(input, requested_id);
  if (!id) return std::unexpected(id.error());
  JoinRequest request;
  request.id = std::move(*id);
  request.pid = host_process_id();
  request.session = input.session_id;
  request.mode = "hook";
  auto joined = join_result(request);
  if (!joined) return std::unexpected(joined.error());
  if (auto exported = export_agent_env(env, joined->id, joined->state == "live"); !exported) {
    return make_error("cannot write CLAUDE_ENV_FILE: " + exported.error().message);
  }
  return context_text(*joined);
}

}  // namespace vrel
