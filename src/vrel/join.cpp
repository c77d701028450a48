#include "vrel/join.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/process.hpp"
#include "common/session_cache/session_cache.hpp"
#include "common/spool/spool.hpp"
#include "common/text/quote.hpp"
#include "common/text/utc_time.hpp"
#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

// How long a join waits for another join of the same identifier to finish: longer than the
// spool's busy timeout, which the other join may spend creating the spool.
constexpr std::chrono::milliseconds kJoinLockTimeout{10'000};

// Beside the files of the perch: held while one join checks and takes the identifier.
constexpr std::string_view kJoinLockFile = ".join.lock";

// Creates the directories of the home layout that are missing, never through a link. The
// vrelery directory, where the join writes, must be a plain directory; another layout directory
// behind a link (logs_latest often is one) is left as it is.
Result<fs::path> make_layout(const fs::path& home) {
  for (const std::string_view sub : kLayoutDirs) {
    auto made = make_dirs_below(home, path_from_utf8(sub));
    if (!made) return std::unexpected(made.error());
    if (!*made && sub == "vrelery") {
      return make_error("the vrelery directory is a symbolic link, so nothing is written in it: " +
                        escape_for_message(path_to_text(home / "vrelery")));
    }
  }
  return home / "vrelery";
}

std::string current_dir_text() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : path_to_text(cwd);
}

// The identifier is held by another process: its agent is present (ready marker) and the
// process its info file records is alive and not `pid`. After `leave` (no ready marker) the
// name is free, even while the process that left still lives.
std::optional<std::uint32_t> held_by_other(const fs::path& perch,
                                           const std::optional<InfoJson>& previous,
                                           std::uint32_t pid) {
  if (!previous || !path_exists(perch / kReadyMarker)) return std::nullopt;
  const auto recorded = numeric_pid(*previous);
  if (recorded && *recorded != pid && process_alive(*recorded)) return recorded;
  return std::nullopt;
}

}  // namespace

Result<JoinOutcome> join_result(const JoinRequest& request) {
  const std::string& id = request.id;
  if (auto valid = check_new_agent_id(id); !valid) return std::unexpected(valid.error());
  if (request.session.find_first_of("\t\r\n") != std::string::npos) {
    return make_error("a session identifier must not hold a tab or a line break");
  }
  const std::uint32_t pid = request.pid ? *request.pid
                                        : parent_process_id(current_process_id()).value_or(0);

  auto vrelery = make_layout(home_dir());
  if (!vrelery) return std::unexpected(vrelery.error());
  const fs::path perch = *vrelery / path_from_utf8(id);
  auto made = make_dirs_below(*vrelery, path_from_utf8(id));
  if (!made) return std::unexpected(made.error());
  if (!*made) {
    return make_error("the perch of " + quote_for_message(id) +
                      " is a symbolic link, so nothing is written through it: " +
                      escape_for_message(path_to_text(perch)));
  }

  // One join of an identifier at a time: the check that nobody else holds it and the writes
  // that take it happen under the lock, so of joins that race exactly one wins.
  auto lock = FileLock::acquire(perch / kJoinLockFile, kJoinLockTimeout);
  if (!lock) return std::unexpected(lock.error());

  const auto previous = read_info(perch);
  if (!request.force) {
    if (const auto holder = held_by_other(perch, previous, pid)) {
      return make_error("agent " + escape_for_message(id) + " is already running as pid " +
                        std::to_string(*holder));
    }
  }
  // A link here would be left alone, and nothing is written in the inbox.
  if (auto inbox = make_dirs_below(perch, path_from_utf8(kInboxDir)); !inbox) {
    return std::unexpected(inbox.error());
  }

  InfoJson info{
      .vrel_id = id,
      .started = iso8601_utc_now(),
      .mode = request.mode,
      .pid = pid,
      .session_id = request.session,
      .state = request.state,
      .parent_pid = parent_process_id(pid),
      .parent_id = std::nullopt,
      .agent_id = std::nullopt,
      .cwd = current_dir_text(),
      .project_history = {},
  };
  // What other tools recorded about the agent outlives a new join.
  if (previous) {
    info.parent_id = previous->parent_id;
    info.agent_id = previous->agent_id;
    info.project_history = previous->project_history;
  }
  std::string text;
  try {
    text = info_json_text(info);
  } catch (const std::exception& e) {
    return make_error(std::string("cannot write info.json: ") + e.what());
  }
  // A temporary file renamed over the old one: a reader never sees half a file, and a link in
  // its place is replaced, not written through.
  if (auto written = replace_file(perch / kInfoFile, text); !written) {
    return std::unexpected(written.error());
  }
  (void)remove_file(perch / kPoisonMarker);  // a stop's leftover must not end the new agent

  auto pending = spool_pending_count(id, *vrelery);  // creates the spool when missing
  if (!pending) return std::unexpected(pending.error());
  // Last: the agent counts as running from here on, with its info file already in place. The
  // marker is never written through a link, and a FIFO in its place is not waited on.
  if (auto ready = write_marker(perch / kReadyMarker); !ready) {
    return std::unexpected(ready.error());
  }
  if (!request.session.empty()) {
    if (auto put = put_session_cache_line(request.session, id); !put) {
      return std::unexpected(put.error());
    }
  }
  return JoinOutcome{id, state_text(request.state), pid,
                     static_cast<std::uint64_t>(std::max<std::int64_t>(*pending, 0))};
}

}  // namespace vrel
