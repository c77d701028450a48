#include "vrel/mcp/mcp_command.hpp"

#include <iostream>

#include "common/platform/command_line.hpp"
#include "common/platform/env.hpp"
#include "vrel/mcp/server.hpp"
#include "vrel/mcp/vrel_tools.hpp"

namespace vrel::mcp {

int run_mcp_command(const std::optional<std::string>& id, std::string_view version) {
  std::optional<std::string> identity = id;
  if (!identity) {
    if (auto from_env = env_text("VREL"); from_env && !from_env->empty()) identity = *from_env;
  }
  use_binary_stdin();  // a message's bytes arrive unchanged; "\r\n" is taken apart by the reader

  ServerSetup setup;
  setup.name = "vrel";
  setup.version = std::string(version);
  setup.instructions =
      "vrel passes messages between the coding agents on this machine. Use list to see the "
      "agents, send to message one, inbox to read what others sent, whoami to see which agent you "
      "are.";
  setup.tools = vrel_tools();
  setup.identity = identity;
  serve(std::cin, std::cout, std::cerr, setup);
  return 0;
}

}  // namespace vrel::mcp
