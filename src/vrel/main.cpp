// The vrel command: one subcommand per operation, each printing the operation's outcome record
// as one line of JSON on standard output. Errors go to standard error as "vrel: MESSAGE".
//
// Exit status: 0 when the operation gave an outcome, 1 when it gave an error value or ended with
// a fatal error, 2 on a usage error.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/outcomes/outcomes.hpp"
#include "common/platform/command_line.hpp"
#include "common/platform/env.hpp"
#include "common/platform/stop_request.hpp"
#include "common/text/lines.hpp"
#include "common/text/utf8.hpp"
#include "common/base/error.hpp"
#include "vrel/doctor/doctor.hpp"
#include "vrel/list.hpp"
#include "vrel/listen.hpp"
#include "vrel/send.hpp"
#include "vrel/stop.hpp"

#ifndef VREL_VERSION
#define VREL_VERSION "unknown"
#endif

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int fail(const std::string& message) {
  std::cerr << "vrel: " << message << '\n';
  return kFailed;
}

template <class Record>
int print(const vrel::Result<Record>& outcome) {
  if (!outcome) return fail(outcome.error().message);
  const auto text = vrel::to_json(*outcome);
  if (!text) return fail(text.error().message);
  std::cout << *text << '\n' << std::flush;
  return std::cout ? kOk : kFailed;
}

struct Arguments {
  std::string sender;
  std::string target;
  std::vector<std::string> body;
  bool online_only = false;
  bool live_only = false;
  bool include_psyche = false;
  std::optional<std::string> stop_id;
  bool stop_all = false;
  bool fix = false;
  vrel::ListenOptions listen;
  bool print_messages = false;
};

int run_send(const Arguments& args, bool sender_given) {
  std::string sender = args.sender;
  if (!sender_given) sender = vrel::env_text("VREL").value_or("");
  std::string body;
  if (args.body.size() == 1 && args.body.front() == "-") {
    vrel::use_binary_stdin();
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    body = vrel::join(args.body, " ");
  }
  if (!vrel::is_valid_utf8(body)) return fail("message body is not valid UTF-8");
  if (!vrel::is_valid_utf8(args.target) || !vrel::is_valid_utf8(sender)) {
    return fail("TARGET and SENDER must be valid UTF-8");
  }
  return print(vrel::send_result(args.target, sender, body));
}

// A first argument that is no option and names no subcommand.
std::optional<std::string> unknown_subcommand(const CLI::App& app, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1].starts_with('-')) return std::nullopt;
  const auto named = app.get_subcommands(
      [&](const CLI::App* sub) { return sub->check_name(args[1]); });
  if (!named.empty()) return std::nullopt;
  return args[1];
}

// Some argument after "send" that looks like an option but is not one of send's own.
bool send_has_dashed_word(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "send") return false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return false;
    if (arg.size() > 1 && arg.starts_with('-') && arg != "--from" && !arg.starts_with("--from=") &&
        arg != "--help" && arg != "-h") {
      return true;
    }
  }
  return false;
}

// The message, a hint where one helps, and the usage; every line starts with "vrel: ".
int usage_error(const CLI::App& app, const std::vector<std::string>& args, const std::string& what) {
  if (const auto name = unknown_subcommand(app, args)) {
    std::cerr << "vrel: unknown subcommand \"" << vrel::decode_utf8_lossy(*name) << "\"\n";
  } else {
    std::cerr << "vrel: " << what << '\n';
    if (send_has_dashed_word(args)) {
      std::cerr << "vrel: put \"--\" before a body that starts with a dash: "
                   "vrel send TARGET -- -BODY\n";
    }
  }
  std::cerr << "vrel: usage: vrel send [--from SENDER] TARGET BODY... | vrel list [--online-only] "
               "[--live-only] [--include-psyche] | vrel stop [ID] [--all] | vrel doctor [--fix]\n"
               "vrel: usage: vrel listen [ID] [--address ADDR] [--any-address] [--print] "
               "[--max-bytes N]\n"
               "vrel: see vrel --help for more\n";
  return kUsage;
}

// Serves until SIGINT or SIGTERM (Ctrl-C, Ctrl-Break or closing the console on Windows), then
// removes its registry row and exits 0.
int run_listen(Arguments& args) {
  if (args.listen.id.empty()) args.listen.id = vrel::env_text("VREL").value_or("");
  if (args.listen.id.empty()) return fail("listen needs an ID, or $VREL to be set");
  // Watched before the registry row exists, so that no stop request can leave it behind.
  vrel::watch_stop_requests();
  auto listening = vrel::start_listening(args.listen);
  if (!listening) return fail(listening.error().message);
  std::cout << vrel::listening_json(*listening) << '\n' << std::flush;

  std::mutex output;
  const vrel::MessageSink sink =
      args.print_messages
          ? vrel::MessageSink([&output](const vrel::ReceivedMessage& message) -> vrel::Status {
              std::lock_guard lock(output);
              std::cout << vrel::message_json(message) << '\n' << std::flush;
              if (!std::cout) return vrel::make_error("cannot write to standard output");
              return {};
            })
          : vrel::spool_sink(*listening);
  vrel::serve(*listening, args.listen, sink, [] { return vrel::stop_requested(); });
  vrel::stop_listening(*listening);
  vrel::stop_completed();
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  vrel::use_binary_stdout();  // the record's line ends in exactly one line feed everywhere
  CLI::App app{"vrel: local messaging between coding agents", "vrel"};
  app.set_version_flag("--version", std::string("vrel ") + VREL_VERSION);
  app.require_subcommand(1, 1);

  Arguments args;

  auto* send = app.add_subcommand("send", "Send a message to another agent");
  auto* from = send->add_option("--from", args.sender, "Sender identifier (default: $VREL)");
  send->add_option("target", args.target, "Target agent identifier")->required();
  send->add_option("body", args.body, "Message body; \"-\" reads standard input")
      ->required()
      ->expected(1, -1);

  auto* list = app.add_subcommand("list", "List the agents present");
  list->add_flag("--online-only", args.online_only, "Only agents that are running");
  list->add_flag("--live-only", args.live_only, "Only agents in state live");
  list->add_flag("--include-psyche", args.include_psyche, "Also agents in state psyche");

  auto* stop = app.add_subcommand("stop", "Stop one agent, or all of them");
  stop->add_option("id", args.stop_id, "Agent identifier");
  stop->add_flag("--all", args.stop_all, "Stop every agent");

  auto* listen = app.add_subcommand(
      "listen",
      "Receive direct deliveries until stopped (Ctrl-C or SIGTERM): registers the agent with a "
      "TCP address, prints {\"id\",\"address\",\"pid\"} as one JSON line, and stores each "
      "message in the agent's spool like a queued one");
  listen->add_option("id", args.listen.id, "Agent identifier (default: $VREL); needs a perch");
  listen->add_option("--address", args.listen.address,
                     "IP address and port to listen on; port 0 picks a free one")
      ->default_str("127.0.0.1:0");
  listen->add_flag("--any-address", args.listen.any_address,
                   "Allow an address that is not loopback (messages are not authenticated)");
  listen->add_flag("--print", args.print_messages,
                   "Print each message as one JSON line {\"from\",\"body\"} instead of storing it");
  listen->add_option("--max-bytes", args.listen.max_payload,
                     "Largest message accepted, in bytes (default: 16 MiB)")
      ->check(CLI::PositiveNumber);

  auto* doctor = app.add_subcommand("doctor", "Examine the installation");
  doctor->add_flag("--fix", args.fix, "Repair what can be repaired");

  // The arguments as UTF-8 (on Windows, argv would hold them in the ANSI code page).
  std::vector<std::string> utf8_args = vrel::command_line_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& arg : utf8_args) utf8_argv.push_back(arg.data());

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
    return usage_error(app, utf8_args, e.what());
  }

  try {
    if (send->parsed()) return run_send(args, from->count() > 0);
    if (list->parsed()) {
      return print(vrel::Result<vrel::ListOutcome>(
          vrel::list_result(args.online_only, args.live_only, args.include_psyche)));
    }
    if (stop->parsed()) return print(vrel::stop_result(args.stop_id, args.stop_all));
    if (listen->parsed()) return run_listen(args);
    if (doctor->parsed()) {
      return print(vrel::Result<vrel::DoctorOutcome>(vrel::doctor_result(args.fix)));
    }
  } catch (const vrel::FatalError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return kUsage;
}
