// The MCP server: reads JSON-RPC messages line by line, answers the lifecycle and tool methods,
// and writes each answer as one line.
//
// Methods: initialize, ping, tools/list, tools/call; the notifications initialized and
// cancelled. Under protocol version 2025-03-26 a line may hold a batch, answered as one array
// (versions.hpp says what each version allows). Tool calls run on worker threads (calls.hpp), so
// that a tool that waits long never holds up ping or other calls; notifications/cancelled asks
// that call to stop and suppresses its answer.
//
// The server ends when its input ends: every call still running is asked to stop, its answer is
// written when it returns, and `serve` returns once all have ended. It also ends when its output
// fails (the reader went away): the calls are asked to stop, what those whose answers could not
// be written took is given back, and no further line is read.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vrel/mcp/tool.hpp"
#include "vrel/mcp/versions.hpp"

namespace vrel::mcp {

// A line longer than this is answered with a parse error and otherwise ignored.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

struct ServerSetup {
  std::string name;                     // serverInfo
  std::string version;
  std::string instructions;             // for the client to show the model; may be empty
  std::vector<Tool> tools;
  std::optional<std::string> identity;  // handed to every tool call
  // Runs once the output has failed and no call runs any more (everything taken given back),
  // on whichever of the server's threads saw that last, while the input may still be open: a
  // process can end there. May be empty: `serve` then returns at the input's next line or end.
  std::function<void()> output_gone;
};

enum class ServeEnd { InputEnded, OutputGone };

// Serves until `in` ends or `out` fails. Protocol messages go to `out` only, one per line, each
// flushed; diagnostics (a line too long, a tool that threw, an error no answer could carry) go to
// `log`.
ServeEnd serve(std::istream& in, std::ostream& out, std::ostream& log, const ServerSetup& setup);

}  // namespace vrel::mcp
