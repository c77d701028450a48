#include <windows.h>

#include <thread>

#include "common/platform/process.hpp"

namespace vrel {

bool process_alive(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  CloseHandle(process);
  return true;
}

void terminate_process(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vrel
