// `vrel ui`: serves the person's page until Ctrl-C or SIGTERM.
#pragma once

#include <cstdint>

namespace vrel::ui {

// Starts the server on 127.0.0.1 (port 0: a free one), prints {"url":URL} as one JSON line,
// opens the default browser when `open_browser` (a failure to open it is only a note on
// standard error), serves until a stop is requested, then ends cleanly. The exit status: 0
// after a stop, 1 when the server could not start.
int run_ui_command(std::uint16_t port, bool open_browser);

}  // namespace vrel::ui
