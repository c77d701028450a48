// Which thread reads the server's input.
//
// The reading thread runs a short tool call itself: handing each call to another thread costs a
// wake-up and a switch of threads, more than many a call's own work. Only when such a call
// takes longer than kTakeOver does another thread take over the reading, so that ping,
// cancellations and further calls are still read while it runs; the thread that ran the long
// call then stops reading once the call has ended.
//
// A monitor thread notices the overdue call. It looks about every kTakeOver while calls come,
// and sleeps without waking after kRestAfter without one, until the next call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vrel::mcp {

inline constexpr std::chrono::milliseconds kTakeOver{50};
inline constexpr std::chrono::seconds kRestAfter{2};

class ReaderRole {
 public:
  // `take_over` starts a new reading thread, on the monitor's thread; false when it could not
  // (the reader keeps its role, and the monitor tries again after another kTakeOver).
  explicit ReaderRole(std::function<bool()> take_over);
  // Stops the monitor: no thread takes over after this (the reading itself is the caller's to
  // end). Also done by the destructor.
  void stop();
  ~ReaderRole();
  ReaderRole(const ReaderRole&) = delete;
  ReaderRole& operator=(const ReaderRole&) = delete;

  // The reading thread is about to run a call itself; the ticket names that call.
  std::uint64_t call_started();
  // The call has ended: whether the thread is still the reader (false: another thread took over
  // the reading meanwhile, and this one must not read again).
  bool call_ended(std::uint64_t ticket);

 private:
  struct Running {
    std::uint64_t ticket;
    std::chrono::steady_clock::time_point since;
  };

  void monitor();

  std::function<bool()> take_over_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Running> running_;  // the call the reader runs itself, if any
  std::uint64_t tickets_ = 0;
  std::chrono::steady_clock::time_point last_call_;
  bool resting_ = false;
  bool stopping_ = false;
  std::jthread monitor_;  // last: started once everything above is ready
};

}  // namespace vrel::mcp
