// POSIX builds take the XDG data directory as the default home.
#include "common/vrelery/home.hpp"

namespace vrel {

fs::path default_home_dir() { return default_home_posix(env_text); }

}  // namespace vrel
