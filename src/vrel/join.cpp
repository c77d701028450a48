#include "vrel/join.hpp"

#include <algorithm>
#include <system_error>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/session_cache/session_cache.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utc_time.hpp"
#include "common/text/utf8.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

Error refused(std::string_view id, std::string_view rule) {
  return Error{"invalid agent identifier \"" + std::string(id) + "\": " + std::string(rule)};
}

Status make_layout(const fs::path& home) {
  for (const std::string_view sub : kLayoutDirs) {
    if (auto made = make_dirs(home / path_from_utf8(sub)); !made) return made;
  }
  return {};
}

std::string current_dir_text() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : path_to_text(cwd);
}

}  // namespace

Status check_new_agent_id(std::string_view id) {
  if (!is_valid_utf8(id)) return std::unexpected(refused(id, "it must be valid UTF-8"));
  if (!is_valid_agent_id(id)) {
    return std::unexpected(refused(
        id, "it must be non-empty, neither \".\" nor \"..\", and hold no slash, backslash or colon"));
  }
  if (has_control_character(id)) {
    return std::unexpected(refused(id, "it must hold no control character"));
  }
  if (trim_unicode(id).size() != id.size()) {
    return std::unexpected(refused(id, "it must not begin or end with white space"));
  }
  return {};
}

Result<JoinOutcome> join_result(const JoinRequest& request) {
  const std::string& id = request.id;
  if (auto valid = check_new_agent_id(id); !valid) return std::unexpected(valid.error());
  if (request.session.find_first_of("\t\r\n") != std::string::npos) {
    return make_error("a session identifier must not hold a tab or a line break");
  }
  const std::uint32_t pid = request.pid ? *request.pid
                                        : parent_process_id(current_process_id()).value_or(0);

  const fs::path home = home_dir();
  const fs::path vrelery = vrelery_dir();
  const fs::path perch = vrelery / path_from_utf8(id);
  const auto previous = read_info(perch);
  if (previous && !request.force) {
    const auto recorded = numeric_pid(*previous);
    if (recorded && *recorded != pid && process_alive(*recorded)) {
      return make_error("agent " + id + " is already running as pid " + std::to_string(*recorded));
    }
  }

  if (auto made = make_layout(home); !made) return std::unexpected(made.error());
  if (auto made = make_dirs(perch / kInboxDir); !made) return std::unexpected(made.error());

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
  // A temporary file renamed over the old one: a reader never sees half a file.
  if (auto written = replace_file(perch / kInfoFile, text); !written) {
    return std::unexpected(written.error());
  }
  (void)remove_file(perch / kPoisonMarker);  // a stop's leftover must not end the new agent

  auto pending = spool_pending_count(id, vrelery);  // creates the spool when missing
  if (!pending) return std::unexpected(pending.error());
  // Last: the agent counts as running from here on, with its info file already in place.
  if (auto ready = write_file(perch / kReadyMarker, ""); !ready) {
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
