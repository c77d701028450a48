// Ctrl-C as a request to stop instead of the end of the process.
//
// A command that waits (for mail, for a reply) calls stop_on_interrupt once, early, before it
// starts any thread; from then on Ctrl-C (SIGINT on POSIX; Ctrl-C or Ctrl-Break on a Windows
// console) no longer ends the process but requests a stop on `source`, so the wait can return
// cleanly and the command can say so. Only the first Ctrl-C counts; later ones are swallowed.
#pragma once

#include <stop_token>

namespace vrel {

void stop_on_interrupt(std::stop_source source);

}  // namespace vrel
