/*
 * Runs tool calls and answers each through its Reply, either on the caller's own thread (run_here)
 * or on worker threads started as calls arrive (submit). A call is registered by id, perhaps waits
 * in line, then passes through run, which unregisters it before answering or dropping it. The
 * registry, waiting line and counters are shared under mutex_, which is released while a tool runs
 * or a reply goes out. Calls end early in three ways: cancel silences one, finish stops them all
 * but still lets waiting ones run, and abandon drops the waiting ones.
 */
#include "vrel/mcp/calls.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace vrel::mcp {

Calls::Calls(Output& output, const std::optional<std::string>& identity)
    : output_(output), identity_(identity) {}

Calls::~Calls() { finish(); }

// On success the lock is still held and the caller must register the call before releasing it, or
// a duplicate id could slip in. On nullptr the lock is already released and the reply has been
// dealt with.
std::shared_ptr<Calls::Call> Calls::make_call(const Json& id, const Tool& tool, Json arguments,
                                              const Reply& reply,
                                              std::unique_lock<std::mutex>& lock) {
  if (abandoned_) {
    // Nothing can be answered any more: the call does not run.
    lock.unlock();
    reply.drop();
    return nullptr;
  }
  auto call = std::make_shared<Call>();
  call->id = id;
  // The serialized id keeps JSON types apart: the number 1 and the string "1" give different keys.
  call->key = id.dump();
  if (calls_.contains(call->key)) {
    lock.unlock();
    reply.send(error_message(id, kInvalidRequest,
                             "Invalid Request: id " + id_for_message(id) +
                                 " belongs to a call not yet answered"));
    return nullptr;
  }
  // Only the address is kept, so the tool must outlive the call.
  call->tool = &tool;
  call->arguments = std::move(arguments);
  call->reply = reply;
  if (finishing_) call->stop.request_stop();
  return call;
}

bool Calls::may_run_here() {
  // The answer is a snapshot: the lock is gone on return, and run_here does not check the bound
  // again.
  std::lock_guard lock(mutex_);
  return running_ + waiting_.size() < kMaxRunningCalls;
}

void Calls::run_here(const Json& id, const Tool& tool, Json arguments, Reply reply) {
  std::unique_lock lock(mutex_);
  const auto call = make_call(id, tool, std::move(arguments), reply, lock);
  if (!call) return;
  calls_.emplace(call->key, call);
  ++running_;
  lock.unlock();
  run(*call);
  lock.lock();
  --running_;
  // Read before end_abandon_if_idle, which may release the lock.
  const bool waiting = !waiting_.empty();
  end_abandon_if_idle(lock);
  lock.unlock();
  // A call that waited for a free place can run now.
  if (waiting) work_ready_.notify_one();
}

void Calls::submit(const Json& id, const Tool& tool, Json arguments, Reply reply) {
  std::unique_lock lock(mutex_);
  const auto call = make_call(id, tool, std::move(arguments), reply, lock);
  if (!call) return;
  if (running_ + waiting_.size() >= kMaxRunningCalls) {
    // Every worker is taken: the call waits, within the bounds of the waiting line.
    call->bytes = call->arguments.dump().size();
    if (waiting_.size() >= kMaxWaitingCalls || waiting_bytes_ + call->bytes > kMaxWaitingBytes) {
      const std::size_t waiting = waiting_.size();
      lock.unlock();
      return reply.send(error_message(
          id, kServerBusy,
          "Server busy: " + std::to_string(kMaxRunningCalls) + " tool calls are running and " +
              std::to_string(waiting) +
              " are waiting; send this call again once one has been answered"));
    }
    waiting_bytes_ += call->bytes;
  }
  calls_.emplace(call->key, call);
  waiting_.push_back(call);
  // The lock has been held since the push, so on failure the last entry is still this call and no
  // worker has seen it.
  if (!add_worker_if_needed(lock)) {
    waiting_.pop_back();
    waiting_bytes_ -= call->bytes;
    calls_.erase(call->key);
    lock.unlock();
    return reply.send(
        error_message(id, kInternalError, "cannot start the call: no thread could be started"));
  }
  // Woken after the unlock, the worker does not block at once on the lock held here.
  lock.unlock();
  work_ready_.notify_one();
}

bool Calls::add_worker_if_needed(std::unique_lock<std::mutex>&) {
  // The new call is already in line. With one idle worker and two waiting calls, 1 >= 2 fails and
  // a thread is started. A worker that was notified but has not woken still counts as idle, which
  // its call, still in line, balances.
  if (idle_workers_ >= waiting_.size() || workers_.size() >= kMaxRunningCalls) return true;
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    output_.note(std::string("cannot start a worker thread: ") + e.what());
    // With at least one worker alive the call can wait for it, so only an empty pool is a failure.
    return !workers_.empty();
  }
  return true;
}

void Calls::cancel(const Json& id) {
  std::unique_lock lock(mutex_);
  const auto found = calls_.find(id.dump());
  if (found == calls_.end()) return;
  const std::shared_ptr<Call> call = found->second;
  // Set under the lock because run reads it there to decide whether to answer.
  call->cancelled = true;
  call->stop.request_stop();
  const auto waiting = std::ranges::find(waiting_, call);
  if (waiting == waiting_.end()) return;  // running: it ends on its own, unanswered
  waiting_.erase(waiting);
  waiting_bytes_ -= call->bytes;
  calls_.erase(found);
  lock.unlock();
  call->reply->drop();
}

void Calls::stop_all() {
  std::lock_guard lock(mutex_);
  finishing_ = true;
  for (auto& [key, call] : calls_) call->stop.request_stop();
}

// Joins every worker, so it must not be called from one. It walks workers_ without the lock, so no
// submit may overlap it. A second call, as from the destructor, finds nothing to join.
void Calls::finish() {
  stop_all();
  work_ready_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

// Only the first call has an effect. The callback runs here if nothing is running, otherwise on
// whichever thread ends the last running call.
void Calls::abandon(std::function<void()> then) {
  std::vector<std::shared_ptr<Call>> dropped;
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  abandoned_ = true;
  after_abandon_ = std::move(then);
  dropped.assign(waiting_.begin(), waiting_.end());
  waiting_.clear();
  waiting_bytes_ = 0;
  for (const auto& call : dropped) calls_.erase(call->key);
  for (auto& [key, call] : calls_) call->stop.request_stop();
  lock.unlock();
  // A batch waiting for one of these still gets complete, so that what the answered calls in
  // it took is given back when its write fails.
  for (const auto& call : dropped) call->reply->drop();
  lock.lock();
  end_abandon_if_idle(lock);
}

void Calls::end_abandon_if_idle(std::unique_lock<std::mutex>& lock) {
  if (!abandoned_ || running_ != 0 || !after_abandon_) return;
  // Taking the callback out under the lock makes it run once, and it runs unlocked so that it may
  // call back into this object.
  const auto then = std::exchange(after_abandon_, nullptr);
  lock.unlock();
  then();
  lock.lock();
}

void Calls::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    // Calls run by the reading thread count against the bound as well.
    work_ready_.wait(lock, [this] {
      // Finishing overrides the bound, so the waiting line is drained before the workers leave.
      return finishing_ || (!waiting_.empty() && running_ < kMaxRunningCalls);
    });
    --idle_workers_;
    if (waiting_.empty()) return;  // finishing, and nothing left to run
    const std::shared_ptr<Call> call = waiting_.front();
    waiting_.pop_front();
    waiting_bytes_ -= call->bytes;
    ++running_;
    if (finishing_ || abandoned_) call->stop.request_stop();
    lock.unlock();
    run(*call);
    lock.lock();
    --running_;
    end_abandon_if_idle(lock);
  }
}

void Calls::run(Call& call) {
  Result<std::string> outcome = make_error("no outcome");
  GiveBack give_back;
  try {
    // Exceptions become error results; one that escaped would end the worker thread and leave
    // running_ too high.
    outcome =
        call.tool->run(ToolCall{call.arguments, identity_, call.stop.get_token(), &give_back});
  } catch (const std::exception& e) {
    outcome = make_error(e.what());
  } catch (...) {
    outcome = make_error("unexpected failure");
  }
  std::string result = tool_result_text(outcome);
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    // Erasing and reading the flag in one locked step settles a race with cancel: it either came
    // first and silences the answer, or finds no such id. The id is also free again before the
    // client can see the answer.
    calls_.erase(call.key);
    answer = !call.cancelled;
  }
  if (answer) {
    call.reply->send_line(result_line(call.id, result), std::move(give_back));
  } else {
    // Cancelled: its answer is never written, so what it took goes back now.
    output_.give_back(give_back);
    call.reply->drop();
  }
}

}  // namespace vrel::mcp
