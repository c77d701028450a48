#include "common/vrelery/home.hpp"

#include "common/fs/fs.hpp"
#include "common/platform/os_family.hpp"
#include "common/text/quote.hpp"
#include "common/text/utf8.hpp"
#include "vrel/error.hpp"

namespace vrel {
namespace {

// Creates `dir` when nothing exists there; a failure is fatal with `fixed` as its message.
void ensure_directory(const fs::path& dir, std::string_view fixed) {
  if (path_exists(dir)) return;
  if (auto made = make_dirs(dir); !made) throw_fatal(fixed, made.error().message);
}

fs::path ensured_subdir(std::initializer_list<std::string_view> components,
                        std::string_view fixed) {
  fs::path dir = home_dir();
  for (auto component : components) dir /= path_from_utf8(component);
  ensure_directory(dir, fixed);
  return dir;
}

std::optional<fs::path> under(std::optional<fs::path> base, std::string_view name) {
  if (!base) return std::nullopt;
  return *base / path_from_utf8(name);
}

}  // namespace

bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:") == std::string_view::npos;
}

namespace {

Error refused(std::string_view id, std::string_view rule) {
  return Error{"invalid agent identifier " + quote_for_message(id) + ": " + std::string(rule)};
}

}  // namespace

Status check_agent_id(std::string_view id) {
  if (is_valid_agent_id(id)) return {};
  return std::unexpected(refused(
      id, "it must be non-empty, neither \".\" nor \"..\", and hold no slash, backslash or colon"));
}

Status check_new_agent_id(std::string_view id) {
  if (!is_valid_utf8(id)) return std::unexpected(refused(id, "it must be valid UTF-8"));
  if (auto valid = check_agent_id(id); !valid) return valid;
  if (has_control_character(id)) {
    return std::unexpected(refused(id, "it must hold no control character"));
  }
  if (has_invisible_character(id)) {
    return std::unexpected(refused(
        id, "it must hold no invisible or formatting character (such as a zero-width space or a "
            "direction override)"));
  }
  if (trim_unicode(id).size() != id.size()) {
    return std::unexpected(refused(id, "it must not begin or end with white space"));
  }
  if (id.front() == '.') {
    return std::unexpected(
        refused(id, "it must not begin with \".\", which the home uses for its own files"));
  }
  if (id.front() == '-') {
    return std::unexpected(refused(id, "it must not begin with \"-\", which reads as an option"));
  }
  return {};
}

bool is_valid_sender_id(std::string_view id) {
  return id.empty() || check_new_agent_id(id).has_value();
}

fs::path default_home_windows(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
    return path_from_utf8(*local) / "zut";
  }
  auto profile = env("USERPROFILE");
  if (!profile) {
    throw_fatal("LOCALAPPDATA or USERPROFILE must be set on Windows", describe(profile.error()));
  }
  return path_from_utf8(*profile) / "AppData" / "Local" / "zut";
}

fs::path default_home_posix(const EnvLookup& env) {
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty()) {
    return path_from_utf8(*data) / "zut";
  }
  auto home = env("HOME");
  if (!home || home->empty()) {
    throw_fatal("ZUT_HOME or HOME must be set",
                home ? "environment variable was empty" : describe(home.error()));
  }
  return path_from_utf8(*home) / ".local" / "share" / "zut";
}

fs::path default_home_dir() {
  return os_family() == OsFamily::Windows ? default_home_windows(env_text)
                                          : default_home_posix(env_text);
}

fs::path home_dir() {
  if (auto zut_home = env_text("ZUT_HOME"); zut_home && !zut_home->empty()) {
    fs::path home = path_from_utf8(*zut_home);
    ensure_directory(home, "Failed to create ZUT_HOME directory");
    return home;
  }
  fs::path home = default_home_dir();
  ensure_directory(home, "Failed to create zut home directory");
  return home;
}

fs::path vrelery_dir() { return ensured_subdir({"vrelery"}, "Failed to create vrelery directory"); }

std::optional<fs::path> perch_dir(std::string_view id) {
  if (!is_valid_agent_id(id)) return std::nullopt;
  return vrelery_dir() / path_from_utf8(id);
}

std::optional<fs::path> ready_path(std::string_view id) { return under(perch_dir(id), kReadyMarker); }

std::optional<fs::path> perch_info_path(std::string_view id) {
  return under(perch_dir(id), kInfoFile);
}

fs::path session_cache_path() { return vrelery_dir() / kSessionCacheFile; }

fs::path psyche_dir() {
  return ensured_subdir({"psyches", "tracked"}, "Failed to create psyche directory");
}

std::optional<fs::path> tracked_agent_dir(std::string_view id) {
  if (!is_valid_agent_id(id)) return std::nullopt;
  return psyche_dir() / "agents" / path_from_utf8(id);
}

std::optional<fs::path> tracked_info_path(std::string_view id) {
  return under(tracked_agent_dir(id), "info.json");
}

fs::path seed_dir() { return psyche_dir() / "seed"; }

fs::path status_dir() { return ensured_subdir({"status"}, "Failed to create status directory"); }

}  // namespace vrel
