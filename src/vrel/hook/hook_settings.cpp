#include "vrel/hook/hook_settings.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform/os_family.hpp"
#include "common/platform/path_text.hpp"
#include "common/text/quote.hpp"
#include "vrel/hook/shell_quote.hpp"
#include "vrel/hook/wait.hpp"

namespace vrel {
namespace {

using nlohmann::ordered_json;

// The waiting hook may wait as long as the host lets a hook run (see kHookWaitRegisteredTimeout);
// the others must be quick, and the host never waits longer than this for them.
constexpr std::array<HookRegistration, 4> kRegistrations{{
    {"SessionStart", "session-start", 30, false},
    {"UserPromptSubmit", "prompt", 30, false},
    {"Stop", "wait", static_cast<int>(kHookWaitRegisteredTimeout.count()), true},
    {"SessionEnd", "session-end", 30, false},
}};

// What the host shows when the waiter wakes the session (exit 2), in place of its own "Stop hook
// blocking error from command ...:" before the waiter's text, and "Stop hook feedback" in the
// terminal.
constexpr std::string_view kRewakeMessage =
    "Mail arrived on vrel, the local messaging between coding agents:";
constexpr std::string_view kRewakeSummary = "vrel: new mail";

// The first word of a shell command as the shell reads it (single quotes, double quotes and
// backslashes undone), and the rest of the command after it; none when a quote is left open.
std::optional<std::pair<std::string, std::string_view>> first_shell_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
  std::string word;
  while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) {
    const char c = command[i++];
    if (c == '\'') {
      const auto end = command.find('\'', i);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i, end - i));
      i = end + 1;
    } else if (c == '"') {
      for (;;) {
        if (i >= command.size()) return std::nullopt;
        char d = command[i++];
        if (d == '"') break;
        if (d == '\\' && i < command.size()) d = command[i++];
        word += d;
      }
    } else if (c == '\\' && i < command.size()) {
      word += command[i++];
    } else {
      word += c;
    }
  }
  return std::pair{std::move(word), command.substr(i)};
}

bool names_vrel(std::string_view program) {
  const auto slash = program.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "vrel" || name == "vrel.exe";
}

// The words of the text, split at blanks (the arguments after the program are plain words).
std::vector<std::string_view> plain_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_own_handler(const ordered_json& handler, std::string_view subcommand) {
  if (!handler.is_object()) return false;
  const auto command = handler.find("command");
  return command != handler.end() && command->is_string() &&
         is_own_hook_command(command->get_ref<const std::string&>(), subcommand);
}

std::string_view subcommand_of(std::string_view event) {
  for (const auto& registration : kRegistrations) {
    if (registration.event == event) return registration.subcommand;
  }
  return {};
}

// Puts `handler` in place of the first handler of ours in the event's groups and removes the
// others of ours, dropping a group that this leaves empty. False when there was none.
bool replace_own_handlers(ordered_json& groups, std::string_view subcommand,
                          const ordered_json& handler) {
  bool placed = false;
  for (auto group = groups.begin(); group != groups.end();) {
    const bool has_handlers =
        group->is_object() && group->contains("hooks") && (*group)["hooks"].is_array();
    if (!has_handlers) {
      ++group;
      continue;
    }
    ordered_json& handlers = (*group)["hooks"];
    bool removed = false;
    for (auto it = handlers.begin(); it != handlers.end();) {
      if (!is_own_handler(*it, subcommand)) {
        ++it;
      } else if (!placed) {
        *it = handler;
        placed = true;
        ++it;
      } else {
        it = handlers.erase(it);
        removed = true;
      }
    }
    if (removed && handlers.empty()) {
      group = groups.erase(group);
    } else {
      ++group;
    }
  }
  return placed;
}

}  // namespace

std::span<const HookRegistration> hook_registrations() { return kRegistrations; }

std::string hook_command(const std::filesystem::path& vrel_executable, std::string_view subcommand) {
  std::string program = path_to_text(vrel_executable);
  // Git Bash reads a backslash as an escape; Windows takes "/" as a separator as well.
  if (os_family() == OsFamily::Windows) {
    for (char& c : program) c = c == '\\' ? '/' : c;
  }
  return posix_shell_quote(program) + " hook " + std::string(subcommand);
}

bool is_own_hook_command(std::string_view command, std::string_view subcommand) {
  const auto first = first_shell_word(command);
  if (!first || !names_vrel(first->first)) return false;
  const auto words = plain_words(first->second);
  return words.size() >= 2 && words[0] == "hook" && words[1] == subcommand;
}

ordered_json hooks_to_add(const std::filesystem::path& vrel_executable) {
  ordered_json events = ordered_json::object();
  for (const auto& registration : kRegistrations) {
    ordered_json handler = {{"type", "command"},
                            {"command", hook_command(vrel_executable, registration.subcommand)},
                            {"timeout", registration.timeout_seconds}};
    if (registration.wakes_session) {
      handler["async"] = true;
      handler["asyncRewake"] = true;
      handler["rewakeMessage"] = kRewakeMessage;
      handler["rewakeSummary"] = kRewakeSummary;
    }
    events[std::string(registration.event)] =
        ordered_json::array({ordered_json{{"hooks", ordered_json::array({handler})}}});
  }
  return ordered_json{{"hooks", events}};
}

Result<ordered_json> merge_hooks(ordered_json settings, const ordered_json& additions) {
  if (!settings.is_object()) return make_error("the settings are not a JSON object");
  if (!settings.contains("hooks")) settings["hooks"] = ordered_json::object();
  ordered_json& hooks = settings["hooks"];
  if (!hooks.is_object()) return make_error("\"hooks\" in the settings is not a JSON object");

  for (const auto& [event, added_groups] : additions.at("hooks").items()) {
    if (!hooks.contains(event)) hooks[event] = ordered_json::array();
    ordered_json& groups = hooks[event];
    if (!groups.is_array()) {
      return make_error("\"hooks\"." + escape_for_message(event) +
                        " in the settings is not a JSON array");
    }
    const ordered_json& handler = added_groups.at(0).at("hooks").at(0);
    if (!replace_own_handlers(groups, subcommand_of(event), handler)) {
      groups.push_back(added_groups.at(0));
    }
  }
  return settings;
}

}  // namespace vrel
