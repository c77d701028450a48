#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/child.hpp"
#include "common/platform/env.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/wide.hpp"
#include "common/text/utf8.hpp"

namespace vrel {
namespace {

// After the child has exited, only its own children can still write to the pipes. The output
// is given up once the pipes stay quiet this long, and in any case once this much time has
// passed since the exit: a grandchild that keeps writing must not hold wait() up.
constexpr DWORD kQuietAfterExitMs = 50;
constexpr ULONGLONG kDrainAfterExitMs = 250;
constexpr DWORD kChunk = 65536;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

Error win_error(const std::string& what, DWORD code) {
  return os_error(what, static_cast<int>(code));
}

void close_handle(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_absolute(std::wstring_view dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         dir.starts_with(L"\\\\");
}

// The file names to try for `name`, in order: the name itself only when it has an extension,
// then the name with ".exe" and with ".com" added. Only the last component counts, so that a
// dot in a directory name is no extension.
std::vector<std::wstring> names_to_try(const std::wstring& name) {
  const std::size_t last = name.find_last_of(L"\\/:");
  const std::size_t base = last == std::wstring::npos ? 0 : last + 1;
  std::vector<std::wstring> names;
  if (name.find(L'.', base) != std::wstring::npos) names.push_back(name);
  names.push_back(name + L".exe");
  names.push_back(name + L".com");
  return names;
}

// The program's full path. A name with a directory part is tried where it points; any other
// name in the directories of PATH only: CreateProcessW's own search would look in the current
// directory first, where a file named like the program (a "git.exe" inside a repository) must
// never be run. Relative PATH entries are passed over, and so is a PATH that is not valid
// Unicode.
std::optional<std::wstring> find_program(const std::string& program) {
  const std::wstring name = widen(program);
  const std::vector<std::wstring> names = names_to_try(name);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& candidate : names) {
      if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
  }

  const EnvValue path_value = env_text("PATH");  // read once, whatever its length
  if (!path_value) return std::nullopt;
  const std::wstring path = widen(*path_value);
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(begin, end - begin);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (is_absolute(dir)) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      for (const auto& candidate : names) {
        if (is_file(dir + candidate)) return dir + candidate;
      }
    }
    begin = end + 1;
  }
  return std::nullopt;
}

struct PipePair {
  HANDLE ours = INVALID_HANDLE_VALUE;    // overlapped, not inheritable
  HANDLE theirs = INVALID_HANDLE_VALUE;  // synchronous, inheritable
};

// Anonymous pipes cannot be read asynchronously, and both output pipes must be drained at
// once without a helper thread, so each pipe is a uniquely named pipe whose server end (ours)
// is opened for overlapped I/O.
DWORD make_pipe(bool child_reads, PipePair& pair) {
  static std::atomic<unsigned> counter{0};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD access = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                       FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\vrel-child-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter++) + L"-" +
                              std::to_wstring(GetTickCount64());
    HANDLE ours = CreateNamedPipeW(
        name.c_str(), access, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                  PIPE_REJECT_REMOTE_CLIENTS,
        1, kChunk, kChunk, 0, nullptr);
    if (ours == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;  // name in use
      return error;
    }
    HANDLE theirs = CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                                &inherit, OPEN_EXISTING, 0, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      CloseHandle(ours);
      return error;
    }
    pair.ours = ours;
    pair.theirs = theirs;
    return ERROR_SUCCESS;
  }
  return ERROR_PIPE_BUSY;
}

// One pipe of the child as wait() drives it: at most one overlapped read or write in flight.
struct Stream {
  std::intptr_t* owner = nullptr;  // the Child member holding our end; -1 once closed
  std::string* sink = nullptr;     // where bytes read go; null for standard input
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::vector<char> buffer;

  bool open() const { return owner != nullptr && *owner != -1; }
  HANDLE handle() const { return as_handle(*owner); }
  void close() {
    CloseHandle(handle());
    *owner = -1;
  }
};

}  // namespace

void Child::close_pipes() {
  for (std::intptr_t* handle : {&stdin_, &stdout_, &stderr_}) {
    if (*handle != -1) CloseHandle(as_handle(*handle));
    *handle = -1;
  }
}

Result<Child> Child::start(const ChildCommand& command) {
  PipePair in, out, err;
  HANDLE null_device = INVALID_HANDLE_VALUE;
  auto close_all = [&] {
    for (HANDLE* handle : {&in.ours, &in.theirs, &out.ours, &out.theirs, &err.ours, &err.theirs,
                           &null_device}) {
      close_handle(*handle);
    }
  };
  auto fail = [&](const std::string& what, DWORD code) {
    close_all();
    return std::unexpected(win_error(what, code));
  };

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!command.input || !command.capture_stdout || !command.capture_stderr) {
    null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return fail("open NUL", GetLastError());
  }
  if (command.input) {
    if (const DWORD e = make_pipe(true, in); e != ERROR_SUCCESS) return fail("pipe", e);
  }
  if (command.capture_stdout) {
    if (const DWORD e = make_pipe(false, out); e != ERROR_SUCCESS) return fail("pipe", e);
  }
  if (command.capture_stderr) {
    if (const DWORD e = make_pipe(false, err); e != ERROR_SUCCESS) return fail("pipe", e);
  }
  HANDLE std_in = command.input ? in.theirs : null_device;
  HANDLE std_out = command.capture_stdout ? out.theirs : null_device;
  HANDLE std_err = command.capture_stderr ? err.theirs : null_device;

  // The child inherits exactly these handles, not whatever inheritable handle another thread
  // happens to hold at this moment.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {std_in, std_out, std_err}) {
    if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return fail("InitializeProcThreadAttributeList", GetLastError());
  }
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return fail("UpdateProcThreadAttribute", error);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = static_cast<DWORD>(sizeof startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_in;
  startup.StartupInfo.hStdOutput = std_out;
  startup.StartupInfo.hStdError = std_err;
  startup.lpAttributeList = attributes;

  // The program is found on PATH by us, then named as the application; the command line
  // buffer must be writable.
  const std::optional<std::wstring> application = find_program(command.program);
  std::wstring line = widen(windows_command_line(command.program, command.args));
  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  DWORD create_error = ERROR_FILE_NOT_FOUND;
  if (application) {
    created = CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &startup.StartupInfo, &info);
    create_error = GetLastError();
  }
  DeleteProcThreadAttributeList(attributes);
  close_handle(in.theirs);
  close_handle(out.theirs);
  close_handle(err.theirs);
  close_handle(null_device);
  if (!created) return fail("cannot run " + command.program, create_error);
  CloseHandle(info.hThread);

  Child child;
  child.id_ = info.dwProcessId;
  child.process_ = from_handle(info.hProcess);
  child.running_ = true;
  if (in.ours != INVALID_HANDLE_VALUE) child.stdin_ = from_handle(in.ours);
  if (out.ours != INVALID_HANDLE_VALUE) child.stdout_ = from_handle(out.ours);
  if (err.ours != INVALID_HANDLE_VALUE) child.stderr_ = from_handle(err.ours);
  if (command.input) child.input_ = *command.input;
  in.ours = out.ours = err.ours = INVALID_HANDLE_VALUE;
  return child;
}

Result<ChildOutput> Child::wait() {
  ChildOutput result;
  if (!running_) return std::unexpected(Error{"wait: no child"});
  if (stdin_ != -1 && input_.empty()) {
    CloseHandle(as_handle(stdin_));
    stdin_ = -1;
  }

  std::array<Stream, 3> streams;
  streams[0].owner = &stdin_;
  streams[1].owner = &stdout_;
  streams[1].sink = &result.out;
  streams[2].owner = &stderr_;
  streams[2].sink = &result.err;
  std::size_t written = 0;

  // Whatever way wait() leaves, no overlapped operation may still refer to a buffer or event.
  struct Cleanup {
    std::array<Stream, 3>& streams;
    ~Cleanup() {
      for (Stream& s : streams) {
        if (s.pending && s.open()) {
          DWORD ignored = 0;
          CancelIoEx(s.handle(), &s.overlapped);
          GetOverlappedResult(s.handle(), &s.overlapped, &ignored, TRUE);
        }
        s.pending = false;
        if (s.event != nullptr) CloseHandle(s.event);
        s.event = nullptr;
      }
    }
  } cleanup{streams};

  // Starts the next read or write on an open stream. A pipe whose other end is gone is closed
  // (end of output; for input, the child stopped reading, which is not an error).
  auto start_io = [&](Stream& s) -> DWORD {
    s.overlapped = OVERLAPPED{};
    s.overlapped.hEvent = s.event;
    BOOL ok;
    if (s.sink == nullptr) {
      const std::size_t left = input_.size() - written;
      ok = WriteFile(s.handle(), input_.data() + written,
                     static_cast<DWORD>(std::min<std::size_t>(left, kChunk)), nullptr,
                     &s.overlapped);
    } else {
      ok = ReadFile(s.handle(), s.buffer.data(), static_cast<DWORD>(s.buffer.size()), nullptr,
                    &s.overlapped);
    }
    // Also a call that completes at once signals the event; it is collected like the others.
    if (ok || GetLastError() == ERROR_IO_PENDING) {
      s.pending = true;
      return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    if (s.sink == nullptr || error == ERROR_BROKEN_PIPE) {
      s.close();
      return ERROR_SUCCESS;
    }
    return error;
  };
  auto finish_io = [&](Stream& s) -> DWORD {
    DWORD transferred = 0;
    s.pending = false;
    if (!GetOverlappedResult(s.handle(), &s.overlapped, &transferred, FALSE)) {
      const DWORD error = GetLastError();
      if (s.sink == nullptr || error == ERROR_BROKEN_PIPE) {
        s.close();
        return ERROR_SUCCESS;
      }
      return error;
    }
    if (s.sink == nullptr) {
      written += transferred;
      if (written == input_.size()) s.close();
    } else {
      s.sink->append(s.buffer.data(), transferred);
    }
    return ERROR_SUCCESS;
  };

  for (Stream& s : streams) {
    if (!s.open()) continue;
    s.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s.event == nullptr) return std::unexpected(win_error("CreateEvent", GetLastError()));
    if (s.sink != nullptr) s.buffer.resize(kChunk);
    if (const DWORD e = start_io(s); e != ERROR_SUCCESS) {
      return std::unexpected(win_error(s.sink ? "ReadFile" : "WriteFile", e));
    }
  }

  const HANDLE process = as_handle(process_);
  bool exited = false;
  ULONGLONG drain_deadline = 0;  // once exited: when the draining ends at the latest
  for (;;) {
    std::array<HANDLE, 4> handles{};
    std::array<Stream*, 4> which{};
    DWORD count = 0;
    for (Stream& s : streams) {
      if (!s.open()) continue;
      handles[count] = s.event;
      which[count++] = &s;
    }
    if (count == 0) break;
    // Pipes come first, so output is collected before the exit is noticed.
    DWORD timeout = INFINITE;
    if (exited) {
      const ULONGLONG now = GetTickCount64();
      if (now >= drain_deadline) break;
      timeout = static_cast<DWORD>(std::min<ULONGLONG>(kQuietAfterExitMs, drain_deadline - now));
    } else {
      handles[count++] = process;
    }
    const DWORD signalled = WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
    if (signalled == WAIT_TIMEOUT) break;
    if (signalled == WAIT_FAILED) {
      return std::unexpected(win_error("WaitForMultipleObjects", GetLastError()));
    }
    const DWORD index = signalled - WAIT_OBJECT_0;
    if (index >= count) return std::unexpected(win_error("WaitForMultipleObjects", ERROR_INVALID_HANDLE));
    if (!exited && index == count - 1) {
      exited = true;
      drain_deadline = GetTickCount64() + kDrainAfterExitMs;
      continue;
    }
    Stream& s = *which[index];
    if (const DWORD e = finish_io(s); e != ERROR_SUCCESS) {
      return std::unexpected(win_error(s.sink ? "ReadFile" : "WriteFile", e));
    }
    if (s.open()) {
      if (const DWORD e = start_io(s); e != ERROR_SUCCESS) {
        return std::unexpected(win_error(s.sink ? "ReadFile" : "WriteFile", e));
      }
    }
  }

  if (!exited && WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
    return std::unexpected(win_error("WaitForSingleObject", GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return std::unexpected(win_error("GetExitCodeProcess", GetLastError()));
  }
  exited_ = true;
  result.exit_code = static_cast<int>(code);
  return result;
}

void Child::terminate() const {
  // The handle stays open until release(), so it still names this very process.
  if (running_ && process_ != -1) TerminateProcess(as_handle(process_), 1);
}

void Child::release() {
  close_pipes();
  if (!running_) return;
  if (!exited_) terminate();
  CloseHandle(as_handle(process_));
  process_ = -1;
  running_ = false;
  exited_ = false;
  id_ = 0;
}

}  // namespace vrel
