#include "common/platform/env.hpp"

namespace vrel {

std::string describe(EnvMissing missing) {
  return missing == EnvMissing::Absent ? "environment variable not found"
                                       : "environment variable was not valid unicode";
}

}  // namespace vrel
