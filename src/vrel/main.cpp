// The vrel command: one subcommand per operation, each printing the operation's outcome record
// as one line of JSON on standard output. Errors go to standard error as "vrel: MESSAGE".
//
// Exit status: 0 when the operation gave an outcome, 1 when it gave an error value or ended with
// a fatal error, 2 on a usage error.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/outcomes/outcomes.hpp"
#include "common/platform/command_line.hpp"
#include "common/platform/env.hpp"
#include "common/text/lines.hpp"
#include "common/text/utf8.hpp"
#include "common/base/error.hpp"
#include "vrel/doctor/doctor.hpp"
#include "vrel/list.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  vrel::use_binary_stdout();  // the record's line ends in exactly one line feed everywhere
  vrel::use_binary_stderr();  // and so does every "vrel: MESSAGE"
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
    std::cerr << "vrel: " << e.what() << '\n';
    std::cerr << "usage: vrel send [--from SENDER] TARGET BODY... | vrel list [--online-only] "
                 "[--live-only] [--include-psyche] | vrel stop [ID] [--all] | vrel doctor [--fix]"
                 "\n(vrel --help for more)\n";
    return kUsage;
  }

  try {
    if (send->parsed()) return run_send(args, from->count() > 0);
    if (list->parsed()) {
      return print(vrel::Result<vrel::ListOutcome>(
          vrel::list_result(args.online_only, args.live_only, args.include_psyche)));
    }
    if (stop->parsed()) return print(vrel::stop_result(args.stop_id, args.stop_all));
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
