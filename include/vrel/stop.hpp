// Stopping one agent or all agents and tidying their perches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

// `all` stops every agent (the identifier is then ignored); otherwise the identifier names the
// one agent. With neither, the error "stop requires an ID or --all" and nothing changes; an
// identifier that is not valid UTF-8 or cannot name a perch ("", "..", "a/b": check_agent_id) is
// the error too. A valid identifier without a perch is reported as stopped.
Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all);

// Terminates the agent's recorded process, drops it from the session cache and clears its perch
// (removes the perch when it is working or has no valid info file).
StopOutcome stop_single(std::string_view id);

// Two termination passes 500 ms apart, then removes the session cache and clears every perch.
StopOutcome stop_all();

// Removes the marker files and the inbox's "msg" files; keeps info.json, the inbox, the spool and
// the perch. Every failure is ignored.
void clean_perch_files(const std::filesystem::path& perch);

// Rewrites the session cache without the lines that end with a tab and `id`. Every failure is
// ignored.
void drop_session_cache_entries(std::string_view id);

}  // namespace vrel
