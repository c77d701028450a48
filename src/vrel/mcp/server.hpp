// The MCP server: reads JSON-RPC messages line by line, answers the lifecycle and tool methods,
// and writes each answer as one line.
//
// Methods: initialize, ping, tools/list, tools/call; the notifications initialized and
// cancelled. Every tools/call runs on a thread of its own, so that a tool that waits long never
// holds up ping or other calls; notifications/cancelled asks that call to stop and suppresses its
// answer. When the input ends, every call still running is asked to stop, its answer is written
// when it returns, and `serve` returns once all have ended.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vrel/mcp/tool.hpp"

namespace vrel::mcp {

// The protocol versions the server speaks, newest first; initialize answers with the client's
// version when it is one of them, else with the first.
extern const std::vector<std::string> kProtocolVersions;

// A line longer than this is answered with a parse error and otherwise ignored.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// At most this many tool calls run at once; one more is refused with an internal error.
inline constexpr std::size_t kMaxRunningCalls = 64;

struct ServerSetup {
  std::string name;                     // serverInfo
  std::string version;
  std::string instructions;             // for the client to show the model; may be empty
  std::vector<Tool> tools;
  std::optional<std::string> identity;  // handed to every tool call
};

// Serves until `in` ends. Protocol messages go to `out` only, one per line, each flushed;
// diagnostics (a line too long, a tool that threw) go to `log`.
void serve(std::istream& in, std::ostream& out, std::ostream& log, const ServerSetup& setup);

}  // namespace vrel::mcp
