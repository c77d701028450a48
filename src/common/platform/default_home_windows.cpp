// Windows builds take the local application data directory as the default home.
#include "common/vrelery/home.hpp"

namespace vrel {

fs::path default_home_dir() { return default_home_windows(env_text); }

}  // namespace vrel
