#include "vrel/mcp/vrel_tools.hpp"

#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/doctor/doctor.hpp"
#include "vrel/list.hpp"
#include "vrel/send.hpp"

namespace vrel::mcp {
namespace {

Result<std::string> send_tool(const ToolCall& call) {
  const auto sender = required_identity(call);
  if (!sender) return sender;
  return outcome_text(
      send_result(text_argument(call, "target"), *sender, text_argument(call, "body")));
}

Result<std::string> list_tool(const ToolCall& call) {
  return outcome_text(list_result(flag_argument(call, "online_only"),
                                  flag_argument(call, "live_only"),
                                  flag_argument(call, "include_psyche")));
}

Result<std::string> doctor_tool(const ToolCall& call) {
  return outcome_text(doctor_result(flag_argument(call, "fix")));
}

// The agent is live when its perch's info file says state live.
Result<std::string> whoami_tool(const ToolCall& call) {
  const auto id = required_identity(call);
  if (!id) return id;
  const auto perch = perch_dir(*id);
  const auto info = perch ? read_info(*perch) : std::nullopt;
  return outcome_text(WhoamiOutcome{*id, info && info->state == PerchState::Live});
}

}  // namespace

std::vector<Tool> vrel_tools() {
  return {
      {"send",
       "Send a text message to another agent on this machine, from the agent this server speaks "
       "for. `target` is the other agent's identifier (the list tool shows them); `body` is the "
       "message, any text including line feeds, trimmed of white space at both ends. The result's "
       "status is \"sent\" when the target is running (it gets the message now), \"queued\" when "
       "it is not running but exists (the message waits in its spool until it reads it), "
       "\"no_perch\" when there is no such agent and \"empty_message\" when the body was blank; "
       "in the last two cases nothing was sent.",
       object_schema({{"target", text_property("identifier of the agent to send to")},
                      {"body", text_property("the message text")}},
                     {"target", "body"}),
       send_tool},
      {"list",
       "List the agents on this machine: for each its identifier, its state, how many messages "
       "wait in its spool (pending), whether it is running (online) and whether it is in state "
       "live (is_live). Running agents are in `online`, the others in `offline`, each sorted by "
       "identifier. Use it to find the identifier to send to.",
       object_schema(
           {{"online_only", flag_property("leave out the agents that are not running")},
            {"live_only", flag_property("only agents in state live")},
            {"include_psyche", flag_property("also list agents in state psyche")}},
           {}),
       list_tool},
      {"doctor",
       "Examine the local installation: the home directory layout, the VREL and LIVE "
       "environment variables, stale agents, the registry of listening agents, wrapper pid "
       "files, spool sizes and the tracked directory. Each check is reported as pass, warn or "
       "fail with a detail, followed by the counts. With `fix` it also repairs what it can: "
       "removes stale ready markers and dead pid files, purges dead agents from the registry and "
       "prunes orphan worktrees.",
       object_schema({{"fix", flag_property("repair what can be repaired")}}, {}),
       doctor_tool},
      {"whoami",
       "Tell which agent this server speaks for (vrel_id: the identifier given as --id when the "
       "server was started, else the VREL environment variable) and whether that agent's info "
       "file says state live (is_live). Messages sent with the send tool come from this agent.",
       object_schema({}, {}),
       whoami_tool},
  };
}

}  // namespace vrel::mcp
