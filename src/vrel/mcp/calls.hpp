// Tool calls: run by the thread that read them (run_here), or on worker threads (submit), so
// that a call that waits long (an inbox wait) never holds up the reading of input, ping, or
// other calls.
//
// At most kMaxRunningCalls run at once, wherever they run. Calls submitted beyond that wait their
// turn in arrival order, at most kMaxWaitingCalls of them holding at most kMaxWaitingBytes of
// arguments; a call that finds the waiting line full is answered kServerBusy, to be sent again
// later. Workers are started as calls need them and kept for later calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vrel/mcp/message.hpp"
#include "vrel/mcp/output.hpp"
#include "vrel/mcp/tool.hpp"

namespace vrel::mcp {

inline constexpr std::size_t kMaxRunningCalls = 64;
inline constexpr std::size_t kMaxWaitingCalls = 4096;
inline constexpr std::size_t kMaxWaitingBytes = std::size_t{64} << 20;

class Calls {
 public:
  Calls(Output& output, const std::optional<std::string>& identity);
  // Finishes (see finish) and joins the workers.
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Starts the call, or puts it in line. Its answer (the tool result) goes to `reply`. When it
  // cannot be taken, the error answer is sent to `reply` here: an id that belongs to a call not
  // yet answered (kInvalidRequest), a full waiting line (kServerBusy), no thread to run it on.
  void submit(const Json& id, const Tool& tool, Json arguments, Reply reply);

  // Whether a call may run on the caller's thread now: fewer than kMaxRunningCalls run.
  bool may_run_here();

  // Runs the call on this thread, like submit otherwise; returns once it has been answered.
  void run_here(const Json& id, const Tool& tool, Json arguments, Reply reply);

  // The client cancelled the call with this id: a waiting call is dropped, a running one asked
  // to stop; neither is answered, and what a running one took is given back. An unknown id (a
  // call already answered) is ignored.
  void cancel(const Json& id);

  // The input ended: every call is asked to stop; from now on waiting ones run with the stop
  // asked.
  void stop_all();

  // stop_all, then returns when every submitted call has ended (answers written) and the
  // workers with them. Calls run by other threads (run_here) are theirs to wait for.
  void finish();

  // The output is gone: waiting calls are dropped, running ones asked to stop (they give back
  // what they took, as their answers cannot be written); `then` runs once none runs any more,
  // on the thread that ended the last (or this one).
  void abandon(std::function<void()> then);

 private:
  struct Call {
    Json id;
    std::string key;  // the id's JSON text
    const Tool* tool;
    Json arguments;
    std::optional<Reply> reply;
    std::stop_source stop;
    std::size_t bytes = 0;  // counted against kMaxWaitingBytes while it waits
    bool cancelled = false;
  };

  void work();
  void run(Call& call);
  // The new call for this id, unless it is refused (then the answer was sent).
  std::shared_ptr<Call> make_call(const Json& id, const Tool& tool, Json arguments,
                                  const Reply& reply, std::unique_lock<std::mutex>& lock);
  // Starts a worker when every worker is busy and the cap allows; false when none could be
  // started and none runs.
  bool add_worker_if_needed(std::unique_lock<std::mutex>& lock);
  void end_abandon_if_idle(std::unique_lock<std::mutex>& lock);

  Output& output_;
  const std::optional<std::string>& identity_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // not yet answered, by key
  std::deque<std::shared_ptr<Call>> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::size_t running_ = 0;
  std::size_t idle_workers_ = 0;
  std::vector<std::jthread> workers_;
  bool finishing_ = false;
  bool abandoned_ = false;
  std::function<void()> after_abandon_;
};

}  // namespace vrel::mcp
