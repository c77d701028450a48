// Random bytes from the operating system's cryptographic generator, for secrets such as the
// token of the person's web page.
#pragma once

#include <cstddef>
#include <string>

#include "vrel/error.hpp"

namespace vrel {

// `count` random bytes (Linux: getrandom; Windows: BCryptGenRandom). The error carries the
// system's description.
Result<std::string> secure_random_bytes(std::size_t count);

}  // namespace vrel
