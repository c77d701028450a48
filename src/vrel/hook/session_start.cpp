#include "vrel/hook/session_start.hpp"

#include <cstdint>

#include "common/fs/fs.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/process.hpp"
#include "common/session_cache/session_cache.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/hook/agent_name.hpp"
#include "vrel/hook/hook_mail.hpp"
#include "vrel/hook/session_env.hpp"
#include "vrel/hook/wait.hpp"
#include "vrel/join.hpp"
#include "vrel/list.hpp"
#include "vrel/liveness.hpp"

namespace vrel {
namespace {

bool running_agent(std::string_view id) {
  const auto perch = perch_dir(id);
  return perch && agent_running(*perch);
}

// The process another live process than the host holds the agent for, if any.
bool held_by_another(std::string_view id, std::optional<std::uint32_t> host) {
  const auto perch = perch_dir(id);
  if (!perch) return false;
  const auto info = read_info(*perch);
  const auto recorded = info ? numeric_pid(*info) : std::nullopt;
  return recorded && recorded != host && process_alive(*recorded);
}

// The agent the hooks joined for this host process before: a cleared conversation has a new
// session but the same host, and keeps its name.
std::optional<std::string> agent_of_host(std::uint32_t host) {
  auto names = read_directory_names(vrelery_dir());
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    const auto perch = perch_dir(name);
    if (!perch || !is_plain_dir(*perch)) continue;
    const auto info = read_info(*perch);
    if (info && info->mode == kHookMode && numeric_pid(*info) == host) return name;
  }
  return std::nullopt;
}

// The agent's name belongs to the conversation (a resumed or continued one has the same session
// identifier) and to the host process (a cleared one has a new session identifier): it is kept
// unless another live process holds it meanwhile.
Result<std::string> choose_id(const HookInput& input, const std::optional<std::string>& requested,
                              std::optional<std::uint32_t> host) {
  if (requested) return *requested;
  auto cached = session_cache_agent(input.session_id);
  if (!cached) return make_error("cannot read the session cache: " + cached.error().message);
  if (*cached && !held_by_another(**cached, host)) return std::move(**cached);
  const bool same_host = input.source == "clear" || input.source == "compact";
  if (same_host && host) {
    if (auto own = agent_of_host(*host)) return std::move(*own);
  }
  return derive_agent_id_for_dir(path_from_utf8(input.cwd), running_agent);
}

// How many other agents the start text names.
constexpr std::size_t kOnlineNamesShown = 10;

std::string context_text(const JoinOutcome& joined) {
  std::string text = "You are the agent \"" + joined.id + "\" on vrel, the local messaging between "
                     "coding agents on this machine ($VREL holds your identifier).\n";
  // A few names: the text goes into the model's context, and its cost must not grow with the
  // number of agents on the machine.
  const OnlineAgents online = first_online_agents(kOnlineNamesShown, joined.id);
  std::string others;
  for (const auto& id : online.ids) {
    others += others.empty() ? "" : ", ";
    others += id;
  }
  if (online.more) others += " and more (vrel list shows them all)";
  text += "Agents online: " + (others.empty() ? std::string("none besides you") : others) + ".\n";
  // The prompt hook shows them with the first prompt; the model need not read them itself.
  text += "Messages waiting for you: " + std::to_string(joined.pending) +
          (joined.pending > 0 ? " (they are shown to you with the next prompt).\n" : ".\n");
  text +=
      "Commands:\n"
      "  vrel send ID \"text\"   send a message to agent ID\n"
      "  vrel inbox           read your messages (marks them read)\n"
      "  vrel list            the agents present and their waiting messages\n"
      "New messages are shown to you when they arrive.\n";
  return text;
}

// A new conversation (startup, resume) starts after the previous host of this agent ended: what
// its hooks had taken without a confirmation never reached a model, and is pending again.
Status give_back_unconfirmed(const HookInput& input, std::string_view id) {
  if (input.source == "clear" || input.source == "compact") return {};
  auto settled = spool_settle_claims(id, vrelery_dir(), hook_claim(id), ClaimSettlement::GiveBack);
  if (!settled) return make_error("cannot give back unconfirmed messages: " + settled.error().message);
  return {};
}

}  // namespace

Result<std::string> hook_session_start(const HookInput& input,
                                       const std::optional<std::string>& requested_id,
                                       const EnvLookup& env) {
  const auto host = host_process_id(env);
  auto id = choose_id(input, requested_id, host);
  if (!id) return std::unexpected(id.error());
  JoinRequest request;
  request.id = std::move(*id);
  request.pid = host;
  request.session = input.session_id;
  request.mode = std::string(kHookMode);
  // The waiter's pid file of a session that was killed is left over.
  if (const auto perch = perch_dir(request.id); perch && is_plain_dir(*perch)) {
    remove_stale_waiter_file(*perch);
    if (auto given = give_back_unconfirmed(input, request.id); !given) {
      return std::unexpected(given.error());
    }
  }
  auto joined = join_result(request);
  if (!joined) return std::unexpected(joined.error());
  if (auto exported = export_agent_env(env, joined->id, joined->state == "live"); !exported) {
    return make_error("cannot write CLAUDE_ENV_FILE: " + exported.error().message);
  }
  return context_text(*joined);
}

}  // namespace vrel
