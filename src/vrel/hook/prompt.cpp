#include "vrel/hook/prompt.hpp"

#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/leave.hpp"

namespace vrel {

Status hook_prompt(const HookInput& input, const TextSink& out) {
  const auto id = session_agent(input);
  if (!id) return std::unexpected(id.error());
  const auto perch = perch_dir(*id);
  if (!perch) return make_error(no_perch_message(*id));
  const fs::path vrelery = perch->parent_path();
  const auto pending = spool_pending_count(*id, vrelery);
  if (!pending) return make_error("cannot read spool: " + pending.error().message);
  if (*pending == 0) return {};
  auto shown = hand_over_mail(*id, vrelery, out);
  if (!shown) return std::unexpected(shown.error());
  return {};
}

}  // namespace vrel
