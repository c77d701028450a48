#include <windows.h>

#include <stop_token>

#include "common/platform/interrupt.hpp"

namespace vrel {
namespace {

std::stop_source interrupt_source{std::nostopstate};

// Runs on a thread the system starts for the console event, so requesting the stop here is safe.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (interrupt_source.stop_possible()) interrupt_source.request_stop();
  return TRUE;
}

}  // namespace

void stop_on_interrupt(std::stop_source source) {
  interrupt_source = std::move(source);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace vrel
