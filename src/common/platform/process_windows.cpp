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

namespace {

using QueryInformation = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// ntdll's NtQueryInformationProcess, looked up at run time: the import library need not
// declare it.
QueryInformation query_information() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<QueryInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
}

// The command line through ProcessCommandLineInformation (Windows 8.1 and later), which needs no
// access to the process's memory.
std::optional<std::wstring> command_line_by_query(QueryInformation query, HANDLE process) {
  constexpr ULONG kProcessCommandLineInformation = 60;
  std::vector<unsigned char> buffer(4096);
  ULONG needed = 0;
  LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                      static_cast<ULONG>(buffer.size()), &needed);
  if (status < 0 && needed > buffer.size()) {
    buffer.resize(needed);
    status = query(process, kProcessCommandLineInformation, buffer.data(),
                   static_cast<ULONG>(buffer.size()), &needed);
  }
  if (status < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

// The command line read from the process's own parameters (older systems, and Wine, which does
// not answer the query above): its PEB, then the parameters, then the text.
std::optional<std::wstring> command_line_from_memory(QueryInformation query, HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, &got) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  const auto read = [process](const void* from, void* to, SIZE_T size) {
    SIZE_T done = 0;
    return ReadProcessMemory(process, from, to, size, &done) && done == size;
  };
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!read(basic.PebBaseAddress, &peb, sizeof peb) || peb.ProcessParameters == nullptr ||
      !read(peb.ProcessParameters, &parameters, sizeof parameters)) {
    return std::nullopt;
  }
  const UNICODE_STRING& line = parameters.CommandLine;
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !read(line.Buffer, text.data(), line.Length)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  const QueryInformation query = query_information();
  if (query == nullptr) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  auto line = command_line_by_query(query, process);
  if (!line) line = command_line_from_memory(query, process);
  CloseHandle(process);
  // An empty line would be read as this program's own name.
  if (!line || line->empty()) return std::nullopt;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(line->c_str(), &count);
  if (wide == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow_lossy(wide[i]));
  LocalFree(wide);
  if (args.empty()) return std::nullopt;
  return args;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vrel
