// Sending through connections a long-lived sender keeps open between sends.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/registry/registry.hpp"
#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"
#include "vrel/send.hpp"

namespace vrel {

// What a long-lived sender (an MCP server) keeps open between sends: how it looks up a target's
// listening address and how it stores a message in a target's spool. Either left empty is done
// the one-shot way (registry_lookup, spool_enqueue: each opens and closes its database).
struct SendConnections {
  std::function<std::optional<RegistryLookup>(std::string_view target)> lookup;
  std::function<Status(std::string_view target, std::string_view sender, std::string_view body)>
      enqueue;
};

// send_result through the sender's kept connections.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body, const SendConnections& connections);

}  // namespace vrel
