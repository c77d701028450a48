// Which agent the caller is.
#pragma once

#include <string_view>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

// `vrel_id` is the value of $VREL; `is_live` is true when that agent's info file says state
// live. The error "VREL is not set (run vrel join, or start the agent through its session
// hook)" when $VREL is unset or empty.
Result<WhoamiOutcome> whoami_result();

// The same for an identity the caller already knows (the MCP server's --id): `vrel_id` is `id`.
Result<WhoamiOutcome> whoami_result(std::string_view id);

}  // namespace vrel
