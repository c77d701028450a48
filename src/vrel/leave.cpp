#include "vrel/leave.hpp"

#include <string>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/registry/registry.hpp"
#include "common/text/quote.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {

std::string no_perch_message(std::string_view id) {
  return "no perch for " + escape_for_message(id) + ": run vrel join";
}

Result<LeaveOutcome> leave_result(std::string_view id) {
  const auto perch = perch_dir(id);
  if (!perch || !is_dir(*perch)) return make_error(no_perch_message(id));
  // The markers first: from here on senders queue instead of trying the old address.
  (void)remove_file(*perch / kReadyMarker);
  (void)remove_file(*perch / kIdleReadyMarker);
  (void)registry_remove(id, vrelery_dir());
  return LeaveOutcome{std::string(id), true};
}

}  // namespace vrel
