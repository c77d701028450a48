#include "vrel/error.hpp"

namespace vrel {

void throw_fatal(std::string_view fixed, std::string_view description) {
  std::string text(fixed);
  text += ": ";
  text += description;
  throw FatalError(text);
}

}  // namespace vrel
