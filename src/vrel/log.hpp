// The conversation across agents: every message the spools still hold, in time order, and the
// new ones as they are queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/spool/spool_history.hpp"
#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

struct LogRequest {
  HistoryFilter filter;
  std::optional<std::size_t> limit;  // only this many of the most recent messages
  bool follow = false;               // then wait for new ones until `stop`
  std::stop_token stop;
};

// Gets each message; false ends the log (standard output closed, say).
using LogSink = std::function<bool(const LogMessage&)>;
// Told about a spool that cannot be read; the log goes on without it.
using LogProblem = std::function<void(const std::string& agent, const Error& error)>;

// How often a follower looks at the spools while no notification comes: a safety net for a
// notification the system dropped.
inline constexpr std::chrono::milliseconds kLogRecheckInterval{5000};

// The file names in a perch whose change may mean a new or newly delivered message: the mail
// marker every sender writes after its message has committed, and the spool and its log.
std::vector<std::string> spool_change_names();

// Hands the held messages to `sink`, oldest first; with `follow`, then every new message as it
// is queued, until `stop` is requested (the normal end: no error) or the sink says stop. Reads
// the spools without writing them (see spool_history.hpp). The error is the system's when the
// vrelery directory cannot be watched.
Status log_messages(const LogRequest& request, const LogSink& sink, const LogProblem& problem);

LogMessage log_message(const HistoryMessage& message);

}  // namespace vrel
