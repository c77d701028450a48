#include "vrel/hook/install.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs/fs.hpp"
#include "common/json/strict_json.hpp"
#include "common/text/quote.hpp"
#include "common/platform/path_text.hpp"
#include "vrel/hook/hook_settings.hpp"

namespace vrel {
namespace {

using nlohmann::ordered_json;

// The host writes its settings indented by two spaces; so do we.
std::string settings_text(const ordered_json& settings) { return settings.dump(2) + "\n"; }

// The file that holds the settings: the target of a symbolic link, so that replacing it keeps
// the link (settings are often linked from a dotfiles repository).
fs::path file_behind(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

}  // namespace

Result<fs::path> settings_path(SettingsScope scope, const fs::path& project_dir,
                               const EnvLookup& env) {
  if (scope == SettingsScope::Project) return project_dir / ".claude" / "settings.json";
  const std::string variable = user_home_variable();
  const EnvValue home = env(variable);
  if (!home) return make_error("cannot find the user's settings: " + variable + ": " + describe(home.error()));
  if (home->empty()) return make_error("cannot find the user's settings: " + variable + " is empty");
  return path_from_utf8(*home) / ".claude" / "settings.json";
}

Result<HookInstallOutcome> install_hooks(const fs::path& settings_file, const fs::path& vrel_executable) {
  const fs::path file = file_behind(settings_file);
  HookInstallOutcome outcome{settings_file, false, std::nullopt};

  const bool existed = path_exists(file);
  std::string previous;
  ordered_json settings = ordered_json::object();
  if (existed) {
    auto text = read_text_file(file);
    if (!text) return make_error("settings left unchanged: " + text.error().message);
    previous = std::move(*text);
    // The bounded reader: a NUL or anything but white space after the object, and nesting or
    // size beyond its bounds, leave the file as it is instead of being dropped on rewrite.
    auto read = read_ordered_json(previous);
    if (!read) {
      return make_error("settings left unchanged: " + read.error().message + ": " +
                        escape_for_message(path_to_text(file)));
    }
    settings = std::move(*read);
  }

  auto merged = merge_hooks(settings, hooks_to_add(vrel_executable));
  if (!merged) {
    return make_error("settings left unchanged: " + merged.error().message + ": " +
                      escape_for_message(path_to_text(file)));
  }
  if (existed && *merged == settings) return outcome;

  if (auto made = make_dirs(file.parent_path()); !made) return std::unexpected(made.error());
  if (existed) {
    fs::path backup = file;
    backup += ".bak";
    if (auto kept = replace_file(backup, previous); !kept) {
      return make_error("settings left unchanged: cannot keep a backup: " + kept.error().message);
    }
    outcome.backup_path = backup;
  }
  if (auto written = replace_file(file, settings_text(*merged)); !written) {
    return std::unexpected(written.error());
  }
  outcome.changed = true;
  return outcome;
}

std::string install_outcome_json(const HookInstallOutcome& outcome) {
  ordered_json record = {{"settings_path", path_to_text(outcome.settings_path)},
                         {"changed", outcome.changed},
                         {"backup_path", nullptr}};
  if (outcome.backup_path) record["backup_path"] = path_to_text(*outcome.backup_path);
  return record.dump();
}

}  // namespace vrel
