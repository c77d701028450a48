#include <atomic>
#include <csignal>

#include <signal.h>

#include "common/platform/stop_request.hpp"

namespace vrel {
namespace {

std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int) { g_stop_requested.store(true); }

}  // namespace

void watch_stop_requests() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the serving loop polls the flag; other calls just go on
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return g_stop_requested.load(); }

void stop_completed() {}

}  // namespace vrel
