// The vrel command: one subcommand per operation, each printing the operation's outcome record
// as one line of JSON on standard output. Errors go to standard error as "vrel: MESSAGE".
//
// Exit status: 0 when the operation gave an outcome, 1 when it gave an error value or ended with
// a fatal error, 2 on a usage error. The `hook` subcommands are run by Claude Code, which reads
// status 2 as a message for the model: any failure of theirs, usage errors included, is 1.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/outcomes/outcomes.hpp"
#include "common/platform/command_line.hpp"
#include "common/platform/env.hpp"
#include "common/platform/executable_path.hpp"
#include "common/text/lines.hpp"
#include "common/text/utf8.hpp"
#include "common/base/error.hpp"
#include "vrel/doctor/doctor.hpp"
#include "vrel/hook/hook_settings.hpp"
#include "vrel/hook/install.hpp"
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
  bool user_settings = false;
  bool project_settings = false;  // the default; the flag is there to be said out loud
  bool print_only = false;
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

bool is_hook_command(const std::vector<std::string>& args) {
  return args.size() > 1 && args[1] == "hook";
}

// The message on one line: the host shows a hook's standard error as it is.
std::string one_line(std::string text) {
  for (char& c : text) c = (c == '\n' || c == '\r') ? ' ' : c;
  return text;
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

  auto* doctor = app.add_subcommand("doctor", "Examine the installation");
  doctor->add_flag("--fix", args.fix, "Repair what can be repaired");

  auto* hook = app.add_subcommand("hook", "Hooks that Claude Code runs, and their installer");
  hook->require_subcommand(1, 1);
  auto* hook_install = hook->add_subcommand("install", "Register the hooks in Claude Code's settings");
  auto* user_flag = hook_install->add_flag("--user", args.user_settings,
                                           "In ~/.claude/settings.json of the user");
  hook_install
      ->add_flag("--project", args.project_settings,
                 "In .claude/settings.json of the current directory (default)")
      ->excludes(user_flag);
  hook_install->add_flag("--print", args.print_only, "Only print the hooks to add, as JSON");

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
    if (is_hook_command(utf8_args)) return fail(one_line(e.what()));
    std::cerr << "vrel: " << e.what() << '\n';
    std::cerr << "usage: vrel send [--from SENDER] TARGET BODY... | vrel list [--online-only] "
                 "[--live-only] [--include-psyche] | vrel stop [ID] [--all] | vrel doctor [--fix] | "
                 "vrel hook install [--project | --user] [--print]"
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
    if (hook_install->parsed()) return run_hook_install(args);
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
