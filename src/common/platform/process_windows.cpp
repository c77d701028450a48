#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <thread>
#include <vector>

#include "common/platform/process.hpp"
#include "common/platform/wide.hpp"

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

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::uint32_t> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  // NtQueryInformationProcess with ProcessCommandLineInformation (Windows 8.1 and later) gives
  // another process's command line without reading its memory; it is looked up at run time, as
  // the import library need not declare it.
  using QueryInformation = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kProcessCommandLineInformation = 60;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto query = reinterpret_cast<QueryInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::vector<unsigned char> buffer(4096);
  ULONG needed = 0;
  LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                      static_cast<ULONG>(buffer.size()), &needed);
  if (status < 0 && needed > buffer.size()) {
    buffer.resize(needed);
    status = query(process, kProcessCommandLineInformation, buffer.data(),
                   static_cast<ULONG>(buffer.size()), &needed);
  }
  CloseHandle(process);
  if (status < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  const std::wstring line(text->Buffer, text->Length / sizeof(wchar_t));
  // An empty line would be read as this program's own name.
  if (line.empty()) return std::nullopt;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(line.c_str(), &count);
  if (wide == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow_lossy(wide[i]));
  LocalFree(wide);
  if (args.empty()) return std::nullopt;
  return args;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vrel
