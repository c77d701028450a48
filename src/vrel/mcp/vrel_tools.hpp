// The tools `vrel mcp` offers: one entry per library operation, each calling the operation the
// subcommand of the same name calls, so that the tools and the subcommands cannot disagree.
#pragma once

#include <vector>

#include "vrel/mcp/tool.hpp"

namespace vrel::mcp {

std::vector<Tool> vrel_tools();

}  // namespace vrel::mcp
