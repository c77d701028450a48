// `vrel mcp`: the MCP server on standard input and output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel::mcp {

// Serves vrel's tools until standard input ends and gives the exit status: 0, or 1 when standard
// output failed (then the process may end before its input does). The agent identity is `id`
// when given, else the value of VREL when set and not empty, else none.
int run_mcp_command(const std::optional<std::string>& id, std::string_view version);

}  // namespace vrel::mcp
