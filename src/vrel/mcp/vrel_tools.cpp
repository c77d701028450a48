#include "vrel/mcp/vrel_tools.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/spool/spool.hpp"
#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/broadcast.hpp"
#include "vrel/doctor.hpp"
#include "vrel/inbox.hpp"
#include "vrel/join.hpp"
#include "vrel/leave.hpp"
#include "vrel/mcp/kept_connections.hpp"
#include "vrel/list.hpp"
#include "vrel/ring.hpp"
#include "vrel/send.hpp"
#include "vrel/whoami.hpp"

namespace vrel::mcp {
namespace {

// Longer waits than this are refused by the schema: a client gives up on a request long before.
constexpr double kLongestWaitSeconds = 3600;
constexpr long long kLargestLimit = 1000000;
// Row ids up to the largest integer a JSON number holds exactly.
constexpr long long kLargestRow = 9007199254740991;

Result<std::string> send_tool(const ToolCall& call, KeptConnections& kept) {
  const auto sender = required_identity(call);
  if (!sender) return sender;
  return outcome_text(send_result(text_argument(call, "target"), *sender,
                                  text_argument(call, "body"), kept.for_sending()));
}

// A target that got neither delivery nor storage is marked "failed" in the record itself.
Result<std::string> broadcast_tool(const ToolCall& call) {
  const auto sender = required_identity(call);
  if (!sender) return sender;
  return outcome_text(broadcast_result(*sender, text_argument(call, "body")));
}

std::chrono::milliseconds seconds_to_wait(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// Makes the messages pending again for the server's give-back; a failure is thrown, and the
// server writes it to its log.
void give_back_or_throw(std::string_view id, std::span<const std::int64_t> message_ids) {
  if (auto given = spool_give_back(id, vrelery_dir(), message_ids); !given) {
    throw std::runtime_error(given.error().message);
  }
}

// Like send_tool, then waits for the target's answer; the wait ends early, taking nothing, when
// the client cancels the call or the server's input ends.
Result<std::string> ring_tool(const ToolCall& call) {
  const auto sender = required_identity(call);
  if (!sender) return sender;
  RingRequest request{text_argument(call, "target"), *sender, text_argument(call, "body"),
                      kDefaultRingTimeout, call.stop};
  if (const auto seconds = number_argument(call, "timeout_seconds")) {
    request.timeout = seconds_to_wait(*seconds);
  }
  auto outcome = ring_result(request);
  if (outcome && outcome->reply_id && call.give_back) {
    *call.give_back = [sender = *sender, reply = *outcome->reply_id] {
      give_back_or_throw(sender, std::span(&reply, 1));
    };
  }
  return outcome_text(outcome);
}

// The wait ends early, taking nothing, when the client cancels the call or the server's input
// ends. Read on the kept connection to the agent's spool unless another call has it.
Result<std::string> inbox_tool(const ToolCall& call, KeptConnections& kept) {
  const auto id = required_identity(call);
  if (!id) return id;
  InboxRequest request{*id, flag_argument(call, "peek"), std::nullopt, std::nullopt, call.stop};
  if (const auto limit = integer_argument(call, "limit")) {
    request.limit = static_cast<std::size_t>(*limit);
  }
  if (const auto seconds = number_argument(call, "wait_seconds")) {
    request.wait = seconds_to_wait(*seconds);
  }
  auto outcome = [&] {
    if (auto lease = kept.lease(*id, PerchCreation::Never)) {
      return inbox_result(request, lease->spool());
    }
    return inbox_result(request);
  }();
  if (outcome && !request.peek && !outcome->messages.empty() && call.give_back) {
    std::vector<std::int64_t> taken;
    for (const auto& message : outcome->messages) taken.push_back(message.id);
    *call.give_back = [id = *id, taken = std::move(taken)] {
      give_back_or_throw(id, taken);
    };
  }
  return outcome_text(outcome);
}

// Marks exactly the given rows delivered: the second step after a peek.
Result<std::string> ack_tool(const ToolCall& call) {
  const auto id = required_identity(call);
  if (!id) return id;
  const auto rows = integers_argument(call, "rows");
  return outcome_text(ack_result(*id, rows));
}

Result<std::string> list_tool(const ToolCall& call) {
  return outcome_text(list_result(flag_argument(call, "online_only"),
                                  flag_argument(call, "live_only"),
                                  flag_argument(call, "include_psyche")));
}

Result<std::string> whoami_tool(const ToolCall& call) {
  const auto id = required_identity(call);
  if (!id) return id;
  return outcome_text(whoami_result(*id));
}

// The recorded process is the server's parent: the agent's host that started it.
Result<std::string> join_tool(const ToolCall& call) {
  const auto id = required_identity(call);
  if (!id) return id;
  JoinRequest request;
  request.id = *id;
  if (const auto state = text_argument(call, "state"); !state.empty()) {
    request.state = parse_perch_state(state).value_or(PerchState::Listener);
  }
  const auto mode = text_argument(call, "mode");
  request.mode = mode.empty() ? "mcp" : mode;
  return outcome_text(join_result(request));
}

Result<std::string> leave_tool(const ToolCall& call) {
  const auto id = required_identity(call);
  if (!id) return id;
  return outcome_text(leave_result(*id));
}

Result<std::string> doctor_tool(const ToolCall& call) {
  return outcome_text(doctor_result(flag_argument(call, "fix")));
}

// The outcome records, as the operations give them (common/outcomes).
Json send_record() {
  return record_schema({{"target", text_schema()},
                        {"status", choice_schema({"sent", "queued", "no_perch", "empty_message"})},
                        {"queued", flag_schema()}});
}

Json ring_record() {
  return record_schema(
      {{"target", text_schema()},
       {"status", choice_schema({"sent_and_replied", "queued", "no_perch", "empty_message"})},
       {"reply", text_or_null_schema()}});
}

Json inbox_record() {
  const Json message = record_schema({{"id", integer_schema()},
                                      {"from", text_schema()},
                                      {"body", text_schema()},
                                      {"created_at", integer_schema()}});
  return record_schema({{"id", text_schema()}, {"messages", list_schema(message)}});
}

Json ack_record() {
  return record_schema({{"id", text_schema()},
                        {"acked", list_schema(integer_schema())},
                        {"not_pending", list_schema(integer_schema())}});
}

Json list_record() {
  const Json agent = record_schema({{"id", text_schema()},
                                    {"pending", count_schema()},
                                    {"state", text_schema()},
                                    {"online", flag_schema()},
                                    {"is_live", flag_schema()}});
  return record_schema({{"online", list_schema(agent)}, {"offline", list_schema(agent)}});
}

Json whoami_record() {
  return record_schema({{"vrel_id", text_schema()}, {"is_live", flag_schema()}});
}

Json join_record() {
  return record_schema({{"id", text_schema()},
                        {"state", text_schema()},
                        {"pid", count_schema()},
                        {"pending", count_schema()}});
}

Json leave_record() { return record_schema({{"id", text_schema()}, {"left", flag_schema()}}); }

Json doctor_record() {
  const Json check = record_schema({{"name", text_schema()},
                                    {"status", choice_schema({"pass", "warn", "fail"})},
                                    {"detail", text_schema()}});
  return record_schema({{"checks", list_schema(check)},
                        {"pass_count", count_schema()},
                        {"warn_count", count_schema()},
                        {"fail_count", count_schema()}});
}

Json broadcast_record() {
  const Json target = record_schema(
      {{"target", text_schema()},
       {"status", choice_schema({"sent", "queued", "no_perch", "empty_message", "failed"})},
       {"queued", flag_schema()}});
  return record_schema(
      {{"status", choice_schema({"broadcast"})}, {"targets", list_schema(target)}});
}

}  // namespace

std::vector<Tool> vrel_tools() {
  const auto kept = std::make_shared<KeptConnections>();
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
       send_record(),
       [kept](const ToolCall& call) { return send_tool(call, *kept); }},
      {"ring",
       "Send a message to another agent and wait for its answer, as a question that needs a "
       "reply. Arguments as for send, plus `timeout_seconds` (default 120): how long to wait. "
       "When the target is running, the result's status is \"sent_and_replied\" and `reply` is "
       "the body of the first message the target sent back after this one (only that message is "
       "taken from your inbox; others stay). A target that exists but is not running gets the "
       "message queued (status \"queued\", reply null, no waiting); \"no_perch\" and "
       "\"empty_message\" as for send. No answer in time is an error saying the message was "
       "delivered. The agent this server speaks for must have joined, to receive the reply; keep "
       "the timeout below your client's request time-out.",
       object_schema({{"target", text_property("identifier of the agent to ring")},
                      {"body", text_property("the message text")},
                      {"timeout_seconds",
                       number_property("how long to wait for the reply, in seconds", 0,
                                       kLongestWaitSeconds)}},
                     {"target", "body"}),
       ring_record(),
       ring_tool,
       [](const Json&) { return true; }},
      {"inbox",
       "Read the messages other agents sent to the agent this server speaks for, oldest first: "
       "each with its spool id, the sender (from), the body and created_at (Unix seconds). "
       "Reading takes them: each message is given once, and the next call gives only newer ones; "
       "with `peek` they are only shown and stay pending (take them later with ack, by id, once "
       "they are safely handed on). `limit` takes at most that many and "
       "leaves the rest for later. With `wait_seconds`, an empty inbox waits up to that long for "
       "a message and then gives an empty list; keep the wait below your client's request "
       "time-out (often 60 seconds). Fails when the agent has not joined (use the join tool).",
       object_schema(
           {{"peek", flag_property("show the messages without taking them")},
            {"limit", integer_property("take at most this many messages", 1, kLargestLimit)},
            {"wait_seconds",
             number_property("when the inbox is empty, wait up to this many seconds for a message",
                             0, kLongestWaitSeconds)}},
           {}),
       inbox_record(),
       [kept](const ToolCall& call) { return inbox_tool(call, *kept); },
       [](const Json& arguments) {
         const auto wait = arguments.find("wait_seconds");
         return wait != arguments.end() && wait->is_number() && wait->get<double>() > 0;
       }},
      {"ack",
       "Mark exactly the given messages of the agent this server speaks for as read: the second "
       "step of a read that must not lose a message. First call inbox with `peek` (it shows "
       "each message with its id and takes nothing), hand the messages on, then call ack with "
       "their ids. The result lists under `acked` the rows marked now, and under `not_pending` "
       "those that were not waiting any more (taken by another reader meanwhile, or not there). "
       "Fails when the agent has not joined.",
       object_schema({{"rows", integers_property("the ids of the messages to mark read, as inbox "
                                                 "gives them",
                                                 1, kLargestRow)}},
                     {"rows"}),
       ack_record(),
       ack_tool},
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
       list_record(),
       list_tool},
      {"whoami",
       "Tell which agent this server speaks for (vrel_id: the identifier given as --id when the "
       "server was started, else the VREL environment variable) and whether that agent's info "
       "file says state live (is_live). Messages sent with the send tool come from this agent.",
       object_schema({}, {}),
       whoami_record(),
       whoami_tool},
      {"join",
       "Make the agent this server speaks for present on this machine, so that others can send "
       "to it: creates its directory, info file, ready marker and spool, recording the process "
       "that started this server as the agent's process. Joining again is harmless and updates "
       "the state. The result gives the id, the state, the recorded pid and how many messages "
       "are already pending (read them with the inbox tool). Fails when the identifier is taken "
       "by another running process.",
       object_schema(
           {{"state", choice_property("the agent's state as others see it in the list",
                                      {"listener", "capsule", "live", "psyche", "spine", "touch",
                                       "working"})},
            {"mode", text_property("how the agent runs, recorded in its info file (default: mcp)")}},
           {}),
       join_record(),
       join_tool},
      {"leave",
       "Take the agent this server speaks for offline without removing it: it stops being "
       "listed as running, while its info file and spool stay, so messages sent meanwhile are "
       "queued and can be read with the inbox tool after joining again. Fails when the agent has "
       "never joined.",
       object_schema({}, {}),
       leave_record(),
       leave_tool},
      {"doctor",
       "Examine the local installation: the home directory layout, the VREL and LIVE "
       "environment variables, stale agents, the registry of listening agents, wrapper pid "
       "files, spool sizes and the tracked directory. Each check is reported as pass, warn or "
       "fail with a detail, followed by the counts. With `fix` it also repairs what it can: "
       "removes stale ready markers and dead pid files, purges dead agents from the registry and "
       "prunes orphan worktrees.",
       object_schema({{"fix", flag_property("repair what can be repaired")}}, {}),
       doctor_record(),
       doctor_tool},
      {"broadcast",
       "Send one text message to every other agent on this machine at once, from the agent this "
       "server speaks for: each gets it exactly as from the send tool (now when it is running, "
       "else queued in its spool). The result lists every target in identifier order with its "
       "status as send gives it (\"sent\", \"queued\", \"empty_message\"), or \"failed\" when "
       "that agent could get the message neither way; the others still got theirs.",
       object_schema({{"body", text_property("the message text")}}, {"body"}),
       broadcast_record(),
       broadcast_tool},
  };
}

}  // namespace vrel::mcp
