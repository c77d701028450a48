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
  auto spool = Spool::open(*id, perch->parent_path(), PerchCreation::Never);
  if (!spool) return make_error("cannot read spool: " + spool.error().message);
  auto shown = hand_over_mail(*spool, out);
  if (!shown) return std::unexpected(shown.error());
  return {};
}

}  // namespace vrel
