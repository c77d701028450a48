// The vrel command: one subcommand per operation, each printing the operation's outcome record
// as one line of JSON on standard output. Errors go to standard error as "vrel: MESSAGE".
//
// Exit status: 0 when the operation gave an outcome, 1 when it gave an error value or ended with
// a fatal error, 2 on a usage error. The `hook` subcommands are run by Claude Code, which reads
// status 2 as a message for the model: any failure of theirs, usage errors included, is 1.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/command_line.hpp"
#include "common/platform/env.hpp"
#include "common/platform/executable_path.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/stop_request.hpp"
#include "common/spool/spool.hpp"
#include "common/text/lines.hpp"
#include "common/text/quote.hpp"
#include "common/text/utf8.hpp"
#include "common/types/info_json.hpp"
#include "vrel/broadcast.hpp"
#include "vrel/doctor.hpp"
#include "vrel/error.hpp"
#include "vrel/hook/hook_input.hpp"
#include "vrel/hook/hook_settings.hpp"
#include "vrel/hook/install.hpp"
#include "vrel/hook/prompt.hpp"
#include "vrel/hook/session_end.hpp"
#include "vrel/hook/session_start.hpp"
#include "vrel/hook/wait.hpp"
#include "vrel/inbox.hpp"
#include "vrel/join.hpp"
#include "vrel/leave.hpp"
#include "vrel/list.hpp"
#include "vrel/listen.hpp"
#include "vrel/log.hpp"
#include "vrel/mcp/mcp_command.hpp"
#include "vrel/outcomes.hpp"
#include "vrel/ring.hpp"
#include "vrel/send.hpp"
#include "vrel/stop.hpp"
#include "vrel/ui/ui_command.hpp"
#include "vrel/whoami.hpp"

#ifndef VREL_VERSION
#define VREL_VERSION "unknown"
#endif

namespace {

// "vrel 0.1.0"; a release (built by scripts/package) also names its commit:
// "vrel 0.1.0 (commit 0123abcd...)".
std::string version_text() {
  std::string text = std::string("vrel ") + VREL_VERSION;
#ifdef VREL_BUILD_COMMIT
  text += " (commit " VREL_BUILD_COMMIT ")";
#endif
  return text;
}

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Every message is one line: what it quotes from outside (an identifier, a path, an argument)
// has its control and invisible characters escaped, wherever the message was made.
int fail(const std::string& message) {
  std::cerr << "vrel: " << vrel::escape_for_message(message) << '\n';
  return kFailed;
}

constexpr const char* kCannotWrite = "cannot write to standard output";

// Set when the process was started without standard output: nothing printed reaches anyone.
bool stdout_missing = false;

// Writes one line to standard output; false when it could not be written whole (a closed pipe,
// a full disk, no standard output at all).
bool print_line(std::string_view text) {
  if (stdout_missing) return false;
  std::cout << text << '\n' << std::flush;
  return static_cast<bool>(std::cout);
}

template <class Record>
int print(const vrel::Result<Record>& outcome) {
  if (!outcome) return fail(outcome.error().message);
  const auto text = vrel::to_json(*outcome);
  if (!text) return fail(text.error().message);
  return print_line(*text) ? kOk : fail(kCannotWrite);
}

// The list's JSON text, written agent by agent as the operation finds them, so that a long list
// never sits in memory whole; the same text as to_json of the whole ListOutcome.
int print_list(bool online_only, bool live_only, bool include_psyche) {
  // Nothing is written before the first agent: a fatal error before it leaves standard output
  // empty.
  vrel::ListJsonWriter writer;
  std::optional<std::string> failure;
  vrel::list_each(online_only, live_only, include_psyche, [&](vrel::PerchInfo&& perch) {
    if (failure) return;
    const auto piece = writer.add(perch, !perch.online);
    if (!piece) {
      failure = piece.error().message;
      return;
    }
    std::cout << *piece;
  });
  if (failure) return fail(*failure);
  return print_line(writer.finish()) ? kOk : fail(kCannotWrite);
}

struct Arguments {
  std::string sender;
  std::string target;
  std::vector<std::string> body;
  double ring_timeout_seconds = 120;
  bool online_only = false;
  bool live_only = false;
  bool include_psyche = false;
  std::optional<std::string> stop_id;
  bool stop_all = false;
  bool fix = false;
  vrel::ListenOptions listen;
  bool print_messages = false;
  bool user_settings = false;
  bool project_settings = false;  // the default; the flag is there to be said out loud
  bool print_only = false;
  std::optional<std::string> mcp_id;
  std::vector<std::int64_t> ack_rows;
  bool send_all = false;
};

// The options of log and ui.
struct ViewArguments {
  std::optional<std::string> agent;
  std::optional<std::string> peer;
  std::optional<double> since_seconds;
  std::optional<std::string> grep;
  std::optional<std::size_t> limit;
  bool follow = false;
  std::uint16_t port = 0;
  bool no_open = false;
};

// The options of join, leave and inbox.
struct AgentArguments {
  std::optional<std::string> id;
  std::string state = "listener";
  std::optional<std::uint32_t> pid;
  std::string session;
  std::string mode = "cli";
  bool force = false;
  bool peek = false;
  std::optional<std::size_t> limit;
  std::optional<double> wait_seconds;
};

constexpr double kLongestWaitSeconds = 365.0 * 24 * 60 * 60;

// A duration in seconds: a finite number, 0 or more. "nan", "inf" and negative numbers are
// refused as usage errors; a finite number beyond a year waits a year (wait_duration).
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      double seconds = 0;
      if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds < 0) {
        return "must be a number of seconds, 0 or more (not " + text + ")";
      }
      return {};
    },
    "SECONDS", "seconds");

// A wait given in seconds on the command line, rounded up to whole milliseconds, at most a year.
std::chrono::milliseconds wait_duration(double seconds) {
  seconds = std::min(seconds, kLongestWaitSeconds);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}
// The options of the hooks Claude Code runs.
struct HookArguments {
  std::optional<std::string> id;
  double timeout_seconds = static_cast<double>(vrel::kHookWaitDefaultTimeout.count());
};

// One line per subcommand, as a usage error shows them.
constexpr std::string_view kUsageLines[] = {
    "vrel send [--from SENDER] TARGET BODY...",
    "vrel send --all [--from SENDER] BODY...",
    "vrel list [--online-only] [--live-only] [--include-psyche]",
    "vrel stop [ID] [--all]",
    "vrel doctor [--fix]",
    "vrel join [ID] [--state STATE] [--pid PID] [--session SESSION] [--mode MODE] [--force]",
    "vrel leave [ID]",
    "vrel inbox [ID] [--peek] [--limit N] [--wait SECONDS]",
    "vrel ack [--id ID] ROW...",
    "vrel whoami",
    "vrel listen [ID] [--address ADDR] [--any-address] [--print] [--max-bytes N]",
    "vrel ring [--from SENDER] [--timeout SECONDS] TARGET BODY...",
    "vrel hook install [--project | --user] [--print]",
    "vrel hook session-start [--id ID]  (hook input on standard input)",
    "vrel hook prompt | session-end",
    "vrel hook wait [--timeout SECONDS]",
    "vrel mcp [--id ID]",
    "vrel log [--agent ID] [--with PEER] [--since SECONDS_AGO] [--grep TEXT] [--limit N] [--follow]",
    "vrel ui [--port N] [--no-open]",
};

void print_usage() {
  for (const std::string_view line : kUsageLines) std::cerr << "vrel: usage: " << line << '\n';
  std::cerr << "vrel: see vrel --help for more\n";
}

int usage_error(const std::string& message) {
  std::cerr << "vrel: " << vrel::escape_for_message(message) << '\n';
  print_usage();
  return kUsage;
}

// The agent identifier: the argument, else $VREL; none is a usage error (empty text).
std::optional<std::string> agent_id(const AgentArguments& args) {
  if (args.id) return *args.id;
  if (auto from_env = vrel::env_text("VREL"); from_env && !from_env->empty()) return *from_env;
  return std::nullopt;
}

int run_join(const AgentArguments& args) {
  const auto id = agent_id(args);
  if (!id) return usage_error("join needs an ID (or $VREL)");
  if (!vrel::is_valid_utf8(*id)) return fail("ID must be valid UTF-8");
  const auto state = vrel::parse_perch_state(args.state);
  if (!state) return usage_error("--state must be one of listener, capsule, live, psyche, spine, touch, working");
  if (!vrel::is_valid_utf8(args.session) || !vrel::is_valid_utf8(args.mode)) {
    return fail("SESSION and MODE must be valid UTF-8");
  }
  return print(vrel::join_result(
      vrel::JoinRequest{*id, *state, args.pid, args.session, args.mode, args.force}));
}

int run_leave(const AgentArguments& args) {
  const auto id = agent_id(args);
  if (!id) return usage_error("leave needs an ID (or $VREL)");
  if (!vrel::is_valid_utf8(*id)) return fail("ID must be valid UTF-8");
  return print(vrel::leave_result(*id));
}

int run_inbox(const AgentArguments& args) {
  const auto id = agent_id(args);
  if (!id) return usage_error("inbox needs an ID (or $VREL)");
  if (!vrel::is_valid_utf8(*id)) return fail("ID must be valid UTF-8");
  vrel::InboxRequest request{*id, args.peek, args.limit, std::nullopt, {}};
  if (args.wait_seconds) {
    request.wait = wait_duration(*args.wait_seconds);
    // Ctrl-C ends the wait with an error and nothing taken, instead of ending the process at an
    // unknown point.
    std::stop_source interrupt;
    request.stop = interrupt.get_token();
    vrel::stop_on_interrupt(std::move(interrupt));
  }
  // The reader (its spool and its watch) stays open until the line is out: closing them first
  // would put a checkpoint and the end of the watch before the output.
  auto reader = vrel::InboxReader::open(*id);
  if (!reader) return fail(reader.error().message);
  const auto outcome = reader->read(request);
  if (!outcome) return fail(outcome.error().message);
  if (print_line(vrel::to_json(*outcome).value_or(""))) return kOk;
  // The messages were taken for this output: they go back rather than being lost with it.
  if (args.peek) return fail(kCannotWrite);
  if (auto given = reader->give_back(*outcome); !given) {
    return fail(std::string(kCannotWrite) + ", and the messages taken could not be given back: " +
                given.error().message);
  }
  return fail(std::string(kCannotWrite) + "; the messages taken are pending again");
}

int run_ack(const AgentArguments& args, const std::vector<std::int64_t>& rows) {
  const auto id = agent_id(args);
  if (!id) return usage_error("ack needs --id ID (or $VREL)");
  if (!vrel::is_valid_utf8(*id)) return fail("ID must be valid UTF-8");
  return print(vrel::ack_result(*id, rows));
}

struct OutgoingMessage {
  std::string sender;
  std::string body;
};

// The sender and body of send and ring: SENDER defaults to $VREL (else empty), a BODY of "-" is
// the whole of standard input, and everything must be UTF-8.
vrel::Result<OutgoingMessage> outgoing_message(const Arguments& args, bool sender_given) {
  std::string sender = args.sender;
  if (!sender_given) sender = vrel::env_text("VREL").value_or("");
  std::string body;
  if (args.body.size() == 1 && args.body.front() == "-") {
    vrel::use_binary_stdin();
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    body = vrel::join(args.body, " ");
  }
  if (!vrel::is_valid_utf8(body)) return vrel::make_error("message body is not valid UTF-8");
  if (!vrel::is_valid_utf8(args.target) || !vrel::is_valid_utf8(sender)) {
    return vrel::make_error("TARGET and SENDER must be valid UTF-8");
  }
  return OutgoingMessage{std::move(sender), std::move(body)};
}

int run_send(const Arguments& args, bool sender_given) {
  const auto message = outgoing_message(args, sender_given);
  if (!message) return fail(message.error().message);
  return print(vrel::send_result(args.target, message->sender, message->body));
}

// The message to every agent present but the sender: the words are all the positionals.
int run_send_all(Arguments args, bool sender_given) {
  if (!args.target.empty()) args.body.insert(args.body.begin(), args.target);
  args.target.clear();
  if (args.body.empty()) return usage_error("send --all needs a BODY");
  const auto message = outgoing_message(args, sender_given);
  if (!message) return fail(message.error().message);
  const auto outcome = vrel::broadcast_result(message->sender, message->body);
  const int printed = print(outcome);
  if (printed != kOk || !vrel::broadcast_failed(*outcome)) return printed;
  // The record says which targets failed; the reasons go to standard error.
  for (const auto& target : outcome->targets) {
    if (target.error) std::cerr << "vrel: " << *target.error << '\n';
  }
  return kFailed;
}

// Streams the history as JSON lines; with --follow until Ctrl-C, which ends it with status 0.
int run_log(const ViewArguments& view) {
  for (const auto* text : {&view.agent, &view.peer, &view.grep}) {
    if (*text && !vrel::is_valid_utf8(**text)) return fail("ID, PEER and TEXT must be valid UTF-8");
  }
  vrel::LogRequest request;
  request.filter.agent = view.agent;
  request.filter.peer = view.peer;
  request.filter.text = view.grep;
  if (view.since_seconds) {
    request.filter.since =
        vrel::unix_now() - static_cast<std::int64_t>(std::min(*view.since_seconds, 1e15));
  }
  request.limit = view.limit;
  request.follow = view.follow;
  if (view.follow) {
    std::stop_source interrupt;
    request.stop = interrupt.get_token();
    vrel::stop_on_interrupt(std::move(interrupt));
  }
  std::optional<std::string> failure;
  const auto sink = [&](const vrel::LogMessage& message) {
    const auto text = vrel::to_json(message);
    if (!text) {
      failure = text.error().message;
      return false;
    }
    std::cout << *text << '\n';
    if (view.follow) std::cout << std::flush;  // a follower shows each message as it comes
    return static_cast<bool>(std::cout);
  };
  const auto problem = [](const std::string& agent, const vrel::Error& error) {
    std::cerr << "vrel: cannot read the spool of " << agent << ": " << error.message << '\n';
  };
  const auto done = vrel::log_messages(request, sink, problem);
  std::cout << std::flush;
  if (!done) return fail(done.error().message);
  if (failure) return fail(*failure);
  return std::cout ? kOk : kFailed;
}

int run_ring(const Arguments& args, bool sender_given) {
  auto message = outgoing_message(args, sender_given);
  if (!message) return fail(message.error().message);
  vrel::RingRequest request{args.target, std::move(message->sender), std::move(message->body),
                            wait_duration(args.ring_timeout_seconds), {}};
  // Ctrl-C ends the wait for the reply with an error and nothing taken.
  std::stop_source interrupt;
  request.stop = interrupt.get_token();
  vrel::stop_on_interrupt(std::move(interrupt));
  return print(vrel::ring_result(request));
}

// A first argument that is no option and names no subcommand.
std::optional<std::string> unknown_subcommand(const CLI::App& app, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1].starts_with('-')) return std::nullopt;
  const auto named = app.get_subcommands(
      [&](const CLI::App* sub) { return sub->check_name(args[1]); });
  if (!named.empty()) return std::nullopt;
  return args[1];
}

bool is_option_of(const std::string& arg, std::string_view option) {
  return arg == option || (arg.starts_with(option) && arg.size() > option.size() &&
                           arg[option.size()] == '=');
}

// Some argument after "send" or "ring" that looks like an option but is not one of its own.
bool message_has_dashed_word(const std::vector<std::string>& args) {
  if (args.size() < 2 || (args[1] != "send" && args[1] != "ring")) return false;
  const bool ring = args[1] == "ring";
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return false;
    if (arg.size() > 1 && arg.starts_with('-') && !is_option_of(arg, "--from") &&
        !(!ring && arg == "--all") &&
        !(ring && is_option_of(arg, "--timeout")) && arg != "--help" && arg != "-h") {
      return true;
    }
  }
  return false;
}

// The message, a hint where one helps, and the usage; every line starts with "vrel: ".
int usage_error(const CLI::App& app, const std::vector<std::string>& args, const std::string& what) {
  if (const auto name = unknown_subcommand(app, args)) {
    std::cerr << "vrel: unknown subcommand " << vrel::quote_for_message(*name) << '\n';
  } else {
    std::cerr << "vrel: " << vrel::escape_for_message(what) << '\n';
    if (message_has_dashed_word(args)) {
      std::cerr << "vrel: put \"--\" before a body that starts with a dash: vrel " << args[1]
                << " TARGET -- -BODY\n";
    }
  }
  print_usage();
  return kUsage;
}

// Serves until SIGINT or SIGTERM (Ctrl-C, Ctrl-Break or closing the console on Windows), then
// removes its registry row and exits 0; exit 1 when --print's output went away (the messages not
// printed wait in the spool).
int run_listen(Arguments& args) {
  if (args.listen.id.empty()) args.listen.id = vrel::env_text("VREL").value_or("");
  if (args.listen.id.empty()) return usage_error("listen needs an ID (or $VREL)");
  // Watched before the registry row exists, so that no stop request can leave it behind.
  vrel::watch_stop_requests();
  auto listening = vrel::start_listening(args.listen);
  if (!listening) return fail(listening.error().message);
  if (!print_line(vrel::listening_json(*listening))) {
    vrel::stop_listening(*listening);
    return fail(kCannotWrite);
  }
  const vrel::MessagePrinter printer = [](const vrel::ReceivedMessage& message) {
    return print_line(vrel::message_json(message));
  };
  const auto end = vrel::serve(*listening, args.listen, args.print_messages ? &printer : nullptr,
                               [] { return vrel::stop_requested(); });
  vrel::stop_listening(*listening);
  vrel::stop_completed();
  if (end == vrel::ServeEnd::OutputFailed) {
    return fail("standard output went away; the messages not printed wait in the spool (vrel inbox)");
  }
  return kOk;
}

int run_hook_install(const Arguments& args) {
  const auto vrel_executable = vrel::executable_path();
  if (!vrel_executable) return fail(vrel_executable.error().message);
  if (args.print_only) {
    std::cout << vrel::hooks_to_add(*vrel_executable).dump(2) << '\n' << std::flush;
    return std::cout ? kOk : kFailed;
  }
  std::error_code ec;
  const std::filesystem::path project_dir = std::filesystem::current_path(ec);
  if (ec) return fail("cannot read the current directory: " + ec.message());
  const auto scope = args.user_settings ? vrel::SettingsScope::User : vrel::SettingsScope::Project;
  const auto settings = vrel::settings_path(scope, project_dir, vrel::env_text);
  if (!settings) return fail(settings.error().message);
  const auto outcome = vrel::install_hooks(*settings, *vrel_executable);
  if (!outcome) return fail(outcome.error().message);
  std::cout << vrel::install_outcome_json(*outcome) << '\n' << std::flush;
  return std::cout ? kOk : kFailed;
}

// The host shows a hook's standard error as it is; fail() keeps it on one line.
int hook_fail(const vrel::Error& error) { return fail(error.message); }

vrel::TextSink stream_sink(std::ostream& stream) {
  return [&stream](std::string_view text) {
    stream << text << std::flush;
    return static_cast<bool>(stream);
  };
}

int run_hook_session_start(const HookArguments& hook) {
  const auto input = vrel::read_hook_input(std::cin);
  if (!input) return hook_fail(input.error());
  if (hook.id && !vrel::is_valid_utf8(*hook.id)) return fail("ID must be valid UTF-8");
  const auto context = vrel::hook_session_start(*input, hook.id, vrel::env_text);
  if (!context) return hook_fail(context.error());
  std::cout << *context << std::flush;  // added to the model's context
  return std::cout ? kOk : kFailed;
}

int run_hook_prompt() {
  const auto input = vrel::read_hook_input(std::cin);
  if (!input) return hook_fail(input.error());
  const auto done = vrel::hook_prompt(*input, stream_sink(std::cout));
  return done ? kOk : hook_fail(done.error());
}

// Status 2 is the host's signal to hand standard error to the idle model: only mail gives it.
int run_hook_wait(const HookArguments& hook) {
  const auto input = vrel::read_hook_input(std::cin);
  if (!input) return hook_fail(input.error());
  const vrel::WaitHost host{vrel::current_host_mode(vrel::env_text),
                            vrel::host_process_id(vrel::env_text)};
  const auto end =
      vrel::hook_wait(*input, wait_duration(hook.timeout_seconds), host, stream_sink(std::cerr));
  if (!end) return hook_fail(end.error());
  return *end == vrel::WaitEnd::Mail ? kUsage : kOk;
}

int run_hook_session_end() {
  const auto input = vrel::read_hook_input(std::cin);
  if (!input) return hook_fail(input.error());
  const auto done = vrel::hook_session_end(*input);
  return done ? kOk : hook_fail(done.error());
}

bool is_hook_command(const std::vector<std::string>& args) {
  return args.size() > 1 && args[1] == "hook";
}

// Everything the command line can set, for every subcommand.
struct Inputs {
  Arguments args;
  AgentArguments agent;
  HookArguments hook;
  ViewArguments view;
};

// A subcommand as defined on the app, and what runs it once the command line has named it.
struct Runner {
  const CLI::App* subcommand;
  std::function<int()> run;
};

Runner define_send(CLI::App& app, Inputs& in) {
  auto* send = app.add_subcommand("send", "Send a message to another agent, or to all of them");
  auto* from = send->add_option("--from", in.args.sender, "Sender identifier (default: $VREL)");
  send->add_flag("--all", in.args.send_all,
                 "Send to every agent present except the sender; then every word is BODY");
  send->add_option("target", in.args.target, "Target agent identifier");
  send->add_option("body", in.args.body, "Message body; \"-\" reads standard input")
      ->expected(1, -1);
  send->footer(
      "With --all prints {\"status\":\"broadcast\",\"targets\":[{\"target\",\"status\","
      "\"queued\"}...]} in identifier order, each target as a single send would give it; exit 1 "
      "when some target's status is \"failed\" (neither handed over nor stored; the reason on "
      "standard error), the others still got theirs.");
  return {send, [from, &in] {
            if (in.args.send_all) return run_send_all(in.args, from->count() > 0);
            if (in.args.target.empty() || in.args.body.empty()) {
              return usage_error("send needs a TARGET and a BODY (or --all and a BODY)");
            }
            return run_send(in.args, from->count() > 0);
          }};
}

Runner define_ring(CLI::App& app, Inputs& in) {
  auto* ring =
      app.add_subcommand("ring", "Send a message to a running agent and wait for its reply");
  auto* from = ring->add_option("--from", in.args.sender,
                                "Sender identifier (default: $VREL); needs a perch for the reply");
  ring->add_option("--timeout", in.args.ring_timeout_seconds,
                   "How long to wait for the reply, in seconds")
      ->default_str("120")
      ->check(kSeconds);
  ring->add_option("target", in.args.target, "Target agent identifier")->required();
  ring->add_option("body", in.args.body, "Message body; \"-\" reads standard input")
      ->required()
      ->expected(1, -1);
  ring->footer(
      "The reply is the first message TARGET sends back to SENDER after this one (vrel send "
      "SENDER ...); it is taken from SENDER's inbox, other messages stay there. Prints "
      "{\"target\":TARGET,\"status\":STATUS,\"reply\":TEXT or null}: status "
      "\"sent_and_replied\" with the reply; \"queued\" when TARGET is not running (the message "
      "waits, nothing is awaited); \"no_perch\" or \"empty_message\" as for send. Exit 0 with an "
      "outcome; 1 when SENDER has no perch (nothing sent), on no reply within the timeout, on "
      "Ctrl-C during the wait (the message was delivered in both; no reply taken) or another "
      "error; 2 usage error.");
  return {ring, [from, &in] { return run_ring(in.args, from->count() > 0); }};
}

Runner define_list(CLI::App& app, Inputs& in) {
  auto* list = app.add_subcommand("list", "List the agents present");
  list->add_flag("--online-only", in.args.online_only, "Only agents that are running");
  list->add_flag("--live-only", in.args.live_only, "Only agents in state live");
  list->add_flag("--include-psyche", in.args.include_psyche, "Also agents in state psyche");
  return {list, [&in] {
            return print_list(in.args.online_only, in.args.live_only, in.args.include_psyche);
          }};
}

Runner define_stop(CLI::App& app, Inputs& in) {
  auto* stop = app.add_subcommand("stop", "Stop one agent, or all of them");
  stop->add_option("id", in.args.stop_id, "Agent identifier");
  stop->add_flag("--all", in.args.stop_all, "Stop every agent");
  return {stop, [&in] { return print(vrel::stop_result(in.args.stop_id, in.args.stop_all)); }};
}

Runner define_listen(CLI::App& app, Inputs& in) {
  auto* listen = app.add_subcommand(
      "listen",
      "Receive direct deliveries until stopped (Ctrl-C or SIGTERM): registers the agent with a "
      "TCP address, prints {\"id\",\"address\",\"pid\"} as one JSON line, and stores each "
      "message in the agent's spool like a queued one");
  listen->add_option("id", in.args.listen.id, "Agent identifier (default: $VREL); needs a perch");
  listen
      ->add_option("--address", in.args.listen.address,
                   "IP address and port to listen on; port 0 picks a free one")
      ->default_str("127.0.0.1:0");
  listen->add_flag("--any-address", in.args.listen.any_address,
                   "Allow an address that is not loopback (messages are not authenticated)");
  listen->add_flag("--print", in.args.print_messages,
                   "Also print each message as one JSON line {\"from\",\"body\"}; it is then kept "
                   "in the spool as delivered");
  listen
      ->add_option("--max-bytes", in.args.listen.max_payload,
                   "Largest message accepted, in bytes (default: 16 MiB)")
      ->check(CLI::PositiveNumber);
  return {listen, [&in] { return run_listen(in.args); }};
}

Runner define_doctor(CLI::App& app, Inputs& in) {
  auto* doctor = app.add_subcommand("doctor", "Examine the installation");
  doctor->add_flag("--fix", in.args.fix, "Repair what can be repaired");
  return {doctor, [&in] {
            return print(vrel::Result<vrel::DoctorOutcome>(vrel::doctor_result(in.args.fix)));
          }};
}

constexpr const char* kIdHelp = "Agent identifier (default: $VREL)";

Runner define_join(CLI::App& app, Inputs& in) {
  auto* join =
      app.add_subcommand("join", "Make an agent present: perch, info.json, ready marker and spool");
  join->add_option("id", in.agent.id, kIdHelp);
  join->add_option("--state", in.agent.state,
                   "listener (default), capsule, live, psyche, spine, touch or working");
  join->add_option("--pid", in.agent.pid,
                   "Process recorded for the agent (default: the process that ran vrel)");
  join->add_option("--session", in.agent.session,
                   "Host session; adds SESSION TAB ID to the session cache");
  join->add_option("--mode", in.agent.mode, "Mode recorded in info.json (default: cli)");
  join->add_flag("--force", in.agent.force,
                 "Take over an ID whose recorded process is another live one");
  join->footer(
      "Prints {\"id\":ID,\"state\":STATE,\"pid\":PID,\"pending\":N}. Exit 0 joined, 1 refused "
      "(bad ID, ID running as another live pid) or failed, 2 usage error.");
  return {join, [&in] { return run_join(in.agent); }};
}

Runner define_leave(CLI::App& app, Inputs& in) {
  auto* leave = app.add_subcommand("leave", "Go offline; queued and later messages wait");
  leave->add_option("id", in.agent.id, kIdHelp);
  leave->footer(
      "Removes ready, .idle-ready and the registry row; keeps info.json, inbox/ and the spool. "
      "Prints {\"id\":ID,\"left\":true}. Exit 0, 1 when there is no perch, 2 usage error.");
  return {leave, [&in] { return run_leave(in.agent); }};
}

Runner define_inbox(CLI::App& app, Inputs& in) {
  auto* inbox = app.add_subcommand("inbox", "Take the messages queued for an agent");
  inbox->add_option("id", in.agent.id, kIdHelp);
  inbox->add_flag("--peek", in.agent.peek, "Show without marking them delivered");
  inbox->add_option("--limit", in.agent.limit, "At most N messages; the rest stay queued")
      ->check(CLI::PositiveNumber);
  inbox
      ->add_option("--wait", in.agent.wait_seconds,
                   "When the inbox is empty, wait up to SECONDS for a message")
      ->check(kSeconds);
  inbox->footer(
      "Prints {\"id\":ID,\"messages\":[{\"id\":N,\"from\":SENDER,\"body\":TEXT,"
      "\"created_at\":UNIX_SECONDS}]}, oldest first; \"messages\":[] when empty or the wait "
      "timed out. Exit 0, 1 on no perch, an unreadable spool or Ctrl-C during --wait (nothing "
      "taken), 2 usage error.");
  return {inbox, [&in] { return run_inbox(in.agent); }};
}

Runner define_ack(CLI::App& app, Inputs& in) {
  auto* ack = app.add_subcommand(
      "ack", "Mark messages delivered that `vrel inbox --peek` showed (the second step of a read)");
  ack->add_option("--id", in.agent.id, kIdHelp);
  ack->add_option("rows", in.args.ack_rows, "Row ids of the messages (the \"id\" of each)")
      ->required()
      ->expected(1, -1)
      ->check(CLI::PositiveNumber);
  ack->footer(
      "Marks exactly those rows delivered, of those still pending. Prints {\"id\":ID,"
      "\"acked\":[ROWS],\"not_pending\":[ROWS]}: not_pending lists rows another reader took "
      "meanwhile or that are not there. Exit 0, 1 on no perch or an unreadable spool (nothing "
      "marked), 2 usage error.");
  return {ack, [&in] { return run_ack(in.agent, in.args.ack_rows); }};
}

Runner define_whoami(CLI::App& app, Inputs&) {
  auto* whoami = app.add_subcommand("whoami", "Which agent this is ($VREL)");
  whoami->footer("Prints {\"vrel_id\":ID,\"is_live\":BOOL}. Exit 0, 1 when $VREL is not set.");
  return {whoami, [] { return print(vrel::whoami_result()); }};
}

Runner define_hook(CLI::App& app, Inputs& in) {
  auto* hook = app.add_subcommand("hook", "Hooks that Claude Code runs, and their installer");
  hook->require_subcommand(1, 1);
  auto* install = hook->add_subcommand("install", "Register the hooks in Claude Code's settings");
  auto* user_flag =
      install->add_flag("--user", in.args.user_settings, "In ~/.claude/settings.json of the user");
  install
      ->add_flag("--project", in.args.project_settings,
                 "In .claude/settings.json of the current directory (default)")
      ->excludes(user_flag);
  install->add_flag("--print", in.args.print_only, "Only print the hooks to add, as JSON");
  const char* hook_footer =
      "Reads the hook's JSON input on standard input. Exit 0 done, 1 on any failure (one line on "
      "standard error).";
  auto* start =
      hook->add_subcommand("session-start",
                           "SessionStart: join as the session's agent, export VREL and LIVE, print "
                           "who the agent is");
  start->add_option("--id", in.hook.id,
                    "Agent identifier (default: the session's, else from the folder name)");
  start->footer(hook_footer);
  auto* prompt =
      hook->add_subcommand("prompt", "UserPromptSubmit: print pending messages and take them");
  prompt->footer(hook_footer);
  auto* wait = hook->add_subcommand(
      "wait", "Stop (in the background): wait for mail and show it on standard error");
  wait->add_option("--timeout", in.hook.timeout_seconds,
                   "Seconds to wait (default: " +
                       std::to_string(vrel::kHookWaitDefaultTimeout.count()) +
                       ", a minute less than the hook's registered time-out)")
      ->check(kSeconds);
  wait->footer(
      "Reads the hook's JSON input on standard input. Confirms the messages the session's hooks "
      "showed before, then waits for mail until it comes, the host process ends, a newer waiter "
      "takes over or the time-out passes; in a one-shot host (claude -p without "
      "--input-format stream-json) it does not wait. Exit 2 when messages were written to "
      "standard error (taken until the session's next hook event confirms them), 0 otherwise, "
      "1 on any failure.");
  auto* end = hook->add_subcommand("session-end",
                                   "SessionEnd: take the session's agent offline; its mail waits");
  end->footer(hook_footer);
  return {hook, [=, &in] {
            if (install->parsed()) return run_hook_install(in.args);
            if (start->parsed()) return run_hook_session_start(in.hook);
            if (prompt->parsed()) return run_hook_prompt();
            if (wait->parsed()) return run_hook_wait(in.hook);
            if (end->parsed()) return run_hook_session_end();
            return kUsage;  // unreachable: exactly one hook subcommand is required
          }};
}

Runner define_mcp(CLI::App& app, Inputs& in) {
  auto* mcp =
      app.add_subcommand("mcp", "Serve the operations as MCP tools on standard input/output");
  mcp->add_option("--id", in.args.mcp_id, "Agent identifier the tools act as (default: $VREL)");
  mcp->footer(
      "One JSON-RPC message per line on standard input and output. Exit 0 when standard input "
      "ends; 1 when standard output fails (what the unanswered calls took is pending again).");
  return {mcp, [&in] {
            // Without standard output no answer could reach the client: every message a tool
            // took would be lost.
            if (stdout_missing) return fail("standard output is closed: no client to serve");
            return vrel::mcp::run_mcp_command(in.args.mcp_id, VREL_VERSION);
          }};
}

Runner define_log(CLI::App& app, Inputs& in) {
  auto* log = app.add_subcommand(
      "log", "Every message the spools hold, oldest first, one JSON line each; never marks any");
  auto* agent = log->add_option("--agent", in.view.agent, "Only messages to or from this agent");
  log->add_option("--with", in.view.peer, "With --agent: only those between the two")
      ->needs(agent);
  log->add_option("--since", in.view.since_seconds,
                  "Only messages queued at most this many seconds ago")
      ->check(CLI::NonNegativeNumber);
  log->add_option("--grep", in.view.grep, "Only bodies holding TEXT (ASCII letters in any case)");
  log->add_option("--limit", in.view.limit, "Only the N most recent (still oldest first)")
      ->check(CLI::PositiveNumber);
  log->add_flag("--follow", in.view.follow, "Then print new messages as they are queued, until Ctrl-C");
  log->footer(
      "Each line: {\"id\":ROW,\"to\":ID,\"from\":SENDER,\"body\":TEXT,\"created_at\":UNIX_SECONDS,"
      "\"delivered_at\":UNIX_SECONDS or null}; id is the row in the spool of \"to\". Exit 0 (also "
      "on Ctrl-C during --follow), 1 on an error, 2 usage error.");
  return {log, [&in] { return run_log(in.view); }};
}

Runner define_ui(CLI::App& app, Inputs& in) {
  auto* ui = app.add_subcommand(
      "ui", "Serve a live web page of the agents and their messages on 127.0.0.1");
  ui->add_option("--port", in.view.port, "Port to serve on (default: a free one)");
  ui->add_flag("--no-open", in.view.no_open, "Do not open the default browser");
  ui->footer(
      "Prints {\"url\":URL} with a secret token in the URL; every request without it is refused. "
      "Runs until Ctrl-C or SIGTERM, then exits 0; 1 when the port cannot be had.");
  return {ui, [&in] { return vrel::ui::run_ui_command(in.view.port, !in.view.no_open); }};
}

// Every subcommand, in the order help lists them.
constexpr std::pair<std::string_view, Runner (*)(CLI::App&, Inputs&)> kSubcommands[] = {
    {"send", define_send},     {"ring", define_ring},     {"list", define_list},
    {"stop", define_stop},     {"listen", define_listen}, {"doctor", define_doctor},
    {"join", define_join},     {"leave", define_leave},   {"inbox", define_inbox},
    {"ack", define_ack},       {"whoami", define_whoami}, {"hook", define_hook},
    {"mcp", define_mcp},       {"log", define_log},       {"ui", define_ui},
};

}  // namespace

int main(int argc, char** argv) {
  vrel::use_binary_stdout();  // the record's line ends in exactly one line feed everywhere
  vrel::use_binary_stderr();  // and so does every "vrel: MESSAGE"
  // A reader that went away is an error to handle (give messages back), not the end.
  vrel::ignore_broken_pipes();
  stdout_missing = vrel::guard_standard_streams();
  CLI::App app{"vrel: local messaging between coding agents", "vrel"};
  app.set_version_flag("--version", version_text());
  app.require_subcommand(1, 1);

  // The arguments as UTF-8 (on Windows, argv would hold them in the ANSI code page).
  std::vector<std::string> utf8_args = vrel::command_line_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& arg : utf8_args) utf8_argv.push_back(arg.data());

  // When the first argument names a subcommand only that one is defined: defining all of them
  // costs more than a queued send itself. Help, --version and unknown names get them all.
  const auto named = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                  [&](const auto& subcommand) {
                                    return utf8_args.size() > 1 && subcommand.first == utf8_args[1];
                                  });
  Inputs inputs;
  std::vector<Runner> runners;
  for (const auto& [name, define] : kSubcommands) {
    if (named == std::end(kSubcommands) || named->first == name) {
      runners.push_back(define(app, inputs));
    }
  }

  try {
    app.parse(static_cast<int>(utf8_argv.size()), utf8_argv.data());
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kOk;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return kOk;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << '\n';
    return kOk;
  } catch (const CLI::ParseError& e) {
    if (is_hook_command(utf8_args)) return fail(e.what());
    return usage_error(app, utf8_args, e.what());
  }

  try {
    for (const auto& runner : runners) {
      if (runner.subcommand->parsed()) return runner.run();
    }
  } catch (const vrel::FatalError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return kUsage;
}
