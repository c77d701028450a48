// The states an agent can be in, as its info file records them and `join` takes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "Listener", "Capsule", ...
std::string_view display_name(PerchState state);
// The display name in lower case, which is also the JSON name: "listener", ...
std::string state_text(PerchState state);
// The state for an exact, lower-case JSON name.
std::optional<PerchState> parse_perch_state(std::string_view json_name);

}  // namespace vrel
