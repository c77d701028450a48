#include "vrel/hook/prompt.hpp"

#include "common/vrelery/home.hpp"
#include "vrel/leave.hpp"

namespace vrel {

Status hook_prompt(const HookInput& input, const TextSink& out) {
  const auto id = session_agent(input);
  if (!id) return std::unexpected(id.error());
  const auto perch = perch_dir(*id);
  if (!perch) return make_error(no_perch_message(*id));
  auto spool = Spool::open(*id, perch->parent_path(), PerchCreation::Never);
  if (!spool) return make_error("cannot read spool: " + spool.error().message);
  const std::string claim = hook_claim(*id);
  // A new prompt means the host acted on everything shown before it: a waiter's wake-up is
  // handed to the model no later than with this prompt.
  if (auto confirmed = spool->settle_claims(claim, ClaimSettlement::Confirm); !confirmed) {
    return make_error("cannot confirm the messages shown: " + confirmed.error().message);
  }
  auto shown = hand_over_mail(*spool, out, claim);
  if (!shown) return std::unexpected(shown.error());
  return {};
}

}  // namespace vrel
