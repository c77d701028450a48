#include "vrel/hook/session_end.hpp"

#include "common/session_cache/session_cache.hpp"
#include "vrel/leave.hpp"

namespace vrel {

Status hook_session_end(const HookInput& input) {
  auto id = session_cache_agent(input.session_id);
  if (!id) return make_error("cannot read the session cache: " + id.error().message);
  if (!*id) return {};
  // The line goes also when the perch is gone already: the session is over either way.
  const auto left = leave_result(**id);
  if (auto dropped = drop_session_cache_session(input.session_id); !dropped) return dropped;
  if (!left) return std::unexpected(left.error());
  return {};
}

}  // namespace vrel
