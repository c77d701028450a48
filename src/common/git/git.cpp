#include "common/git/git.hpp"

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "common/platform/child.hpp"
#include "common/platform/env.hpp"
#include "common/text/utf8.hpp"
#include "vrel/error.hpp"

namespace vrel {
namespace {

std::string decode_trimmed(std::string_view bytes) {
  return std::string(trim_unicode(decode_utf8_lossy(bytes)));
}

}  // namespace

std::string to_text(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case GitError::Kind::TimedOut:
      return "git: timed out";
    case GitError::Kind::NonzeroExit:
      return "git: nonzero exit: " + decode_trimmed(error.detail);
    case GitError::Kind::Io:
      return "git: io error: " + error.detail;
  }
  return "git: io error: unknown failure";
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             const std::optional<std::string>& input,
                                             std::chrono::milliseconds limit) {
  ChildCommand command;
  command.program = "git";
  command.args = args;
  command.input = input;
  auto started = Child::start(command);
  if (!started) return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}});
  Child& child = *started;

  // The watchdog ends the child when the limit passes first. It acts through the Child, which
  // keeps the process unreaped (POSIX) or its handle open (Windows) until after the join below,
  // so the identifier it signals cannot have passed to another process.
  std::promise<void> finished;
  std::future<void> finished_signal = finished.get_future();
  std::atomic<bool> timed_out{false};
  std::thread watchdog;
  try {
    watchdog = std::thread([&child, &timed_out, limit,
                            signal = std::move(finished_signal)]() mutable {
      if (signal.wait_for(limit) == std::future_status::ready) {
        try {
          signal.get();
          return;  // finished in time
        } catch (const std::future_error&) {
          // the run went away without saying it finished: treat it as overrun
        }
      }
      timed_out.store(true, std::memory_order_relaxed);
      child.terminate();
    });
  } catch (const std::system_error& e) {
    // The child is ended and reaped by its destructor.
    throw_fatal("Failed to start the git watchdog thread", e.what());
  }

  Result<ChildOutput> output = make_error("not waited");
  {
    // Signals and joins the watchdog however the wait ends, before the child is released.
    struct Join {
      std::promise<void>& finished;
      std::thread& watchdog;
      ~Join() {
        try {
          finished.set_value();
        } catch (const std::future_error&) {
          // already satisfied: nothing more to tell the watchdog
        }
        watchdog.join();
      }
    } join{finished, watchdog};
    output = child.wait();
  }
  child.release();

  if (!output) return std::unexpected(GitError{GitError::Kind::Io, output.error().message});
  // Read after the join, which orders it after the watchdog's store.
  if (timed_out.load(std::memory_order_relaxed)) {
    return std::unexpected(GitError{GitError::Kind::TimedOut, {}});
  }
  if (output->exit_code == 0) return decode_trimmed(output->out);
  return std::unexpected(GitError{GitError::Kind::NonzeroExit, decode_utf8_lossy(output->err)});
}

std::string host_name() {
  if (const auto name = env_text("COMPUTERNAME"); name && !name->empty()) return *name;

  ChildCommand command;
  command.program = "hostname";
  command.capture_stderr = false;
  if (auto child = Child::start(command)) {
    auto output = child->wait();
    child->release();
    if (output && output->exit_code == 0) {
      std::string name = decode_trimmed(output->out);
      if (!name.empty()) return name;
    }
  }
  return "unknown";
}

}  // namespace vrel
