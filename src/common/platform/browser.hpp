// Opening an address in the person's default web browser.
#pragma once

#include <string>

#include "vrel/error.hpp"

namespace vrel {

// Asks the desktop to open `url` in the default browser, without waiting for the browser
// (Linux: xdg-open, started through the child-process layer and waited for on a thread of its
// own; Windows: ShellExecuteW). The error says why the opener could not be started.
Status open_in_browser(const std::string& url);

}  // namespace vrel
