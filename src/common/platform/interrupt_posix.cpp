#include <csignal>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "common/platform/interrupt.hpp"

namespace vrel {

void stop_on_interrupt(std::stop_source source) {
  // SIGINT is blocked in this thread, and so in every thread started after it, and taken by one
  // thread of our own through sigwait: no handler runs in signal context, so requesting the stop
  // (which runs the stop callbacks) happens on an ordinary thread.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0) return;
  std::thread([source, interrupt]() mutable {
    int signal = 0;
    while (sigwait(&interrupt, &signal) != 0) {
    }
    source.request_stop();
    // Stays blocked in sigwait for later interrupts, so they are swallowed, until the process ends.
    for (;;) (void)sigwait(&interrupt, &signal);
  }).detach();
}

}  // namespace vrel
