#include "vrel/whoami.hpp"

#include <string>

#include "common/platform/env.hpp"
#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {

Result<WhoamiOutcome> whoami_result() {
  const auto id = env_text("VREL");
  if (!id || id->empty()) {
    return make_error("VREL is not set (run vrel join, or start the agent through its session hook)");
  }
  return whoami_result(*id);
}

Result<WhoamiOutcome> whoami_result(std::string_view id) {
  bool is_live = false;
  if (const auto perch = perch_dir(id)) {
    const auto info = read_info(*perch);
    is_live = info && info->state == PerchState::Live;
  }
  return WhoamiOutcome{std::string(id), is_live};
}

}  // namespace vrel
