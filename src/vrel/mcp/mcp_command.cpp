#include "vrel/mcp/mcp_command.hpp"

#include <cstdlib>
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
  // Standard input and output through buffers of their own, not byte by byte through C's stdio
  // (nothing was read or written through either before this): a line costs one read then, and
  // every answer is flushed as it is written anyway.
  std::ios_base::sync_with_stdio(false);

  ServerSetup setup;
  setup.name = "vrel";
  setup.version = std::string(version);
  setup.instructions =
      "vrel passes messages between the coding agents on this machine. Use list to see the "
      "agents, send to message one, inbox to read what others sent (or inbox with peek, then "
      "ack, to take them only once handed on), whoami to see which agent you are.";
  setup.tools = vrel_tools();
  setup.identity = identity;
  // The output is gone and every call has ended, what they took given back (the server has said
  // so on standard error): nothing can be answered any more, so the process ends here, even
  // while its input stays open.
  setup.output_gone = [] { std::_Exit(1); };
  return serve(std::cin, std::cout, std::cerr, setup) == ServeEnd::OutputGone ? 1 : 0;
}

}  // namespace vrel::mcp
