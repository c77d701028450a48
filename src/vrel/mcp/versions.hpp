// The MCP protocol versions the server speaks, and what each allows of the messages on the line.
//
// Until initialize has settled a version, the newest one's rules apply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrel::mcp {

// Newest first; initialize answers with the client's version when it is one of them, else with
// the first.
extern const std::vector<std::string> kProtocolVersions;

// Whether a line may hold a batch (a JSON array of messages): only 2025-03-26 has them, and
// there a server must accept them. The first version had none; later ones dropped them.
bool allows_batches(std::string_view version);

// Whether an error may be answered without an id, for a message whose id could not be read (a
// parse error, an invalid request): 2025-11-25 lets the id be left out. The older versions'
// schemas require the id of a request on every error, and none has a null id, so such an error
// cannot be answered at all there.
bool allows_error_without_id(std::string_view version);

// Whether a tool may describe its structured result with an "outputSchema" (2025-06-18 on).
bool has_output_schemas(std::string_view version);

}  // namespace vrel::mcp
