#include <windows.h>

#include <atomic>

#include "common/platform/stop_request.hpp"

namespace vrel {
namespace {

std::atomic<bool> g_stop_requested{false};
HANDLE g_clean_up_done = nullptr;  // manual-reset event, set by stop_completed

// Runs on a thread of its own that the system starts for the console event.
BOOL WINAPI on_console_event(DWORD event) {
  g_stop_requested.store(true);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning ends the process; the system allows about five seconds in all.
    if (g_clean_up_done != nullptr) WaitForSingleObject(g_clean_up_done, 4500);
  }
  return TRUE;
}

}  // namespace

void watch_stop_requests() {
  if (g_clean_up_done == nullptr) g_clean_up_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return g_stop_requested.load(); }

void stop_completed() {
  if (g_clean_up_done != nullptr) SetEvent(g_clean_up_done);
}

}  // namespace vrel
