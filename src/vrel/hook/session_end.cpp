#include "vrel/hook/session_end.hpp"

#include "common/fs/fs.hpp"
#include "common/session_cache/session_cache.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/hook/hook_mail.hpp"
#include "vrel/hook/wait.hpp"
#include "vrel/leave.hpp"

namespace vrel {

Status hook_session_end(const HookInput& input) {
  auto id = session_cache_agent(input.session_id);
  if (!id) return make_error("cannot read the session cache: " + id.error().message);
  if (!*id) return {};
  // The session's cache line stays: a resumed or continued conversation comes back under the
  // same name.
  const auto perch = perch_dir(**id);
  if (perch && is_plain_dir(*perch)) {
    // What the hooks took and no later event confirmed never reached the model.
    auto given = spool_settle_claims(**id, perch->parent_path(), hook_claim(**id),
                                     ClaimSettlement::GiveBack);
    remove_stale_waiter_file(*perch);
    if (!given) return make_error("cannot give back unconfirmed messages: " + given.error().message);
  }
  const auto left = leave_result(**id);
  if (!left) return std::unexpected(left.error());
  return {};
}

}  // namespace vrel
