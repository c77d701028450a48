// Requests to stop a process that serves until told to: SIGINT and SIGTERM on POSIX; Ctrl-C,
// Ctrl-Break, closing the console, logoff and shutdown on Windows.
#pragma once

namespace vrel {

// From now on a stop request only sets a flag, instead of ending the process. Call once, before
// anything that must be undone on the way out.
void watch_stop_requests();

// Whether a stop was requested since watch_stop_requests. Safe from any thread.
bool stop_requested();

// Tells the platform that the clean-up after a stop request is done. On Windows the system ends
// the process as soon as the handler of a console close, logoff or shutdown returns, so that
// handler waits (a few seconds at most) for this call. Nothing on POSIX.
void stop_completed();

}  // namespace vrel
