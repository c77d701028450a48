#include "vrel/mcp/reader_role.hpp"

#include <utility>

namespace vrel::mcp {

using Clock = std::chrono::steady_clock;

ReaderRole::ReaderRole(std::function<bool()> take_over)
    : take_over_(std::move(take_over)), last_call_(Clock::now()), monitor_([this] { monitor(); }) {}

ReaderRole::~ReaderRole() { stop(); }

void ReaderRole::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
}

std::uint64_t ReaderRole::call_started() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  running_ = Running{++tickets_, now};
  last_call_ = now;
  if (resting_) wake_.notify_one();
  return tickets_;
}

bool ReaderRole::call_ended(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (!running_ || running_->ticket != ticket) return false;  // taken over
  running_.reset();
  return true;
}

void ReaderRole::monitor() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (!running_) {
      if (now - last_call_ < kRestAfter) {
        wake_.wait_for(lock, kTakeOver);
      } else {
        resting_ = true;
        wake_.wait(lock, [this] { return stopping_ || running_.has_value(); });
        resting_ = false;
      }
      continue;
    }
    const auto due = running_->since + kTakeOver;
    if (now < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // Overdue: the reading moves to a new thread, and the running call stops counting as the
    // reader's.
    const Running overdue = *running_;
    running_.reset();
    lock.unlock();
    const bool taken_over = take_over_();
    lock.lock();
    if (!taken_over && !running_) running_ = Running{overdue.ticket, Clock::now()};
  }
}

}  // namespace vrel::mcp
