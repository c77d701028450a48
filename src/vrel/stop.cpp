#include "vrel/stop.hpp"

#include <chrono>
#include <vector>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"
#include "common/session_cache/session_cache.hpp"
#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

// Working perches and perches without a valid info file go entirely; the others are cleaned.
void tidy_perch(const fs::path& perch) {
  const auto info = read_info(perch);
  if (!info || info->state == PerchState::Working) {
    (void)remove_tree(perch);
  } else {
    clean_perch_files(perch);
  }
}

// The perches: plain directories only. A plain file (the registry, the session cache) and a
// symbolic link (which could lead anywhere) are not perches and are never touched.
std::vector<DirEntry> perch_entries(const fs::path& vrelery) {
  std::vector<DirEntry> perches;
  if (auto entries = read_directory(vrelery)) {
    for (auto& entry : *entries) {
      if (is_plain_dir(entry.path)) perches.push_back(std::move(entry));
    }
  }
  return perches;
}

void terminate_recorded_processes(const fs::path& vrelery) {
  for (const auto& entry : perch_entries(vrelery)) {
    if (const auto pid = read_info_pid(entry.path)) terminate_process(*pid);
  }
}

}  // namespace

Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all) {
  if (all) return stop_all();
  if (id) {
    // Checked before anything is ended or removed: the outcome must be able to name it.
    if (!is_valid_utf8(*id)) return make_error("agent identifier is not valid UTF-8");
    // An identifier that can name no perch (".." or "a/b") is refused rather than reported as
    // stopped: nothing of that name exists or ever could.
    if (auto valid = check_agent_id(*id); !valid) return std::unexpected(valid.error());
    return stop_single(*id);
  }
  return make_error("stop requires an ID or --all");
}

StopOutcome stop_single(std::string_view id) {
  // Only a plain perch directory is acted on: an identifier that names no perch, a plain file
  // such as the registry, and a symbolic link all leave the disk as it is.
  std::optional<fs::path> perch = perch_dir(id);
  if (perch && !is_plain_dir(*perch)) perch.reset();
  if (perch) {
    if (const auto pid = read_info_pid(*perch)) terminate_process(*pid);
    (void)write_marker(*perch / kPoisonMarker);
  }
  drop_session_cache_entries(id);
  if (perch) tidy_perch(*perch);
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all() {
  const fs::path vrelery = vrelery_dir();
  terminate_recorded_processes(vrelery);
  sleep_for(std::chrono::milliseconds(500));
  terminate_recorded_processes(vrelery);
  (void)remove_session_cache();

  StopOutcome outcome{{}, StopMode::All};
  for (const auto& entry : perch_entries(vrelery)) {
    tidy_perch(entry.path);
    outcome.stopped.push_back(entry.name);
  }
  return outcome;
}

void clean_perch_files(const fs::path& perch) {
  for (const auto marker : {kReadyMarker, kPoisonMarker, kIdleReadyMarker, kHasMessagesMarker}) {
    (void)remove_file(perch / marker);
  }
  const fs::path inbox_dir = perch / kInboxDir;
  if (!is_plain_dir(inbox_dir)) return;  // a link would lead the removals outside the perch
  auto inbox = read_directory(inbox_dir);
  if (!inbox) return;
  for (const auto& entry : *inbox) {
    if (extension_of(entry.path) == "msg") (void)remove_file(entry.path);
  }
}

void drop_session_cache_entries(std::string_view id) {
  // Under the cache's lock and through a rename (see session_cache.hpp), so a concurrent join
  // or stop keeps its own change and a reader never sees a truncated cache.
  (void)drop_session_cache_lines(id);
}

}  // namespace vrel
