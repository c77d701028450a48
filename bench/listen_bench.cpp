// A real `vrel listen` process receiving direct deliveries from 1, 4 and 16 concurrent senders,
// beside listen_floor (listen_floor.c): a C receiver keeping one spool connection that stores
// each message with one INSERT before closing its connection in order.
//
// The senders are raw sockets in the benchmark, each delivering messages one after the other:
// connect, one frame, end of sending, and the wait for the receiver's orderly close (its
// confirmation that the message is committed). The time shown is the wall time per message of a
// batch of 48 messages spread over the senders (so the ratio to the floor is the inverse of the
// throughput ratio: at most 1.25 means at least 0.8 times the floor's messages per second);
// msgs_per_s is the throughput and cpu_us_per_msg the receiver process's own processor time per
// stored message (all its threads, from /proc), both beside the floor's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

namespace {

using vrel::bench::ChildProcess;
using vrel::bench::Clock;

constexpr const char* kBody = "hello there, this is a message of a usual length";
// Messages per timed batch: divisible by every sender count.
constexpr int kBatch = 48;

// A receiver process and the port it listens on (127.0.0.1).
struct Receiver {
  ChildProcess process;
  std::uint16_t port = 0;
};

// Starts the receiver and reads the port from its first line: `vrel listen` prints
// {"id":..,"address":"127.0.0.1:PORT",..}, the floor "127.0.0.1:PORT".
std::optional<Receiver> start_receiver(const std::vector<std::string>& args) {
  Receiver receiver{ChildProcess::start(args), 0};
  if (!receiver.process.running()) return std::nullopt;
  const auto line = receiver.process.read_line(Clock::now() + std::chrono::seconds(10));
  if (!line) return std::nullopt;
  const std::string host = "127.0.0.1:";
  const auto at = line->find(host);
  if (at == std::string::npos) return std::nullopt;
  receiver.port = static_cast<std::uint16_t>(std::atoi(line->c_str() + at + host.size()));
  if (receiver.port == 0) return std::nullopt;
  return receiver;
}

// One direct delivery with the raw calls: a non-blocking connect waited for with a time limit,
// one write of the frame, shutdown of the sending side, and the wait for the receiver's orderly
// close. False when the receiver did not confirm.
bool deliver(std::uint16_t port, const std::string& frame) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    rc = (::poll(&waiting, 1, 2000) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
             ? 0
             : -1;
  }
  bool confirmed = rc == 0 && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(frame.size());
  if (confirmed) {
    ::shutdown(fd, SHUT_WR);
    pollfd closing{fd, POLLIN, 0};
    char byte;
    confirmed = ::poll(&closing, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
  }
  ::close(fd);
  return confirmed;
}

std::string make_frame() {
  const std::string payload = std::string("__REPLY_TO__:alice\n") + kBody + "\n";
  std::string frame(4, '\0');
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return frame + payload;
}

// `count` messages over `senders` concurrent senders; false when any was not confirmed.
bool deliver_batch(std::uint16_t port, int senders, int count) {
  const std::string frame = make_frame();
  std::atomic<bool> all_confirmed{true};
  std::vector<std::thread> threads;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([&, share = count / senders] {
      for (int i = 0; i < share; ++i) {
        if (!deliver(port, frame)) all_confirmed = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return all_confirmed;
}

void measure_receiver(benchmark::State& state, const std::vector<std::string>& args) {
  const int senders = static_cast<int>(state.range(0));
  auto receiver = start_receiver(args);
  if (!receiver) {
    state.SkipWithError("the receiver did not start");
    return;
  }
  // The first messages warm the receiver up (its spool statements, the page cache).
  if (!deliver_batch(receiver->port, senders, senders * 2)) {
    state.SkipWithError("a warm-up message was not confirmed");
    return;
  }
  const auto before = vrel::bench::process_counts(receiver->process.pid());
  double wall_seconds = 0;
  long long messages = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!deliver_batch(receiver->port, senders, kBatch)) {
      state.SkipWithError("a message was not confirmed");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    wall_seconds += seconds;
    messages += kBatch;
    state.SetIterationTime(seconds / kBatch);
  }
  const auto after = vrel::bench::process_counts(receiver->process.pid());
  receiver->process.terminate(SIGTERM);
  if (messages == 0 || wall_seconds <= 0) return;
  state.counters["msgs_per_s"] = static_cast<double>(messages) / wall_seconds;
  if (before && after) {
    state.counters["cpu_us_per_msg"] =
        static_cast<double>(after->cpu_ns - before->cpu_ns) / 1000.0 / static_cast<double>(messages);
  }
}

void listen(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!vrel::bench::join_as_this_process("bob")) {
    state.SkipWithError("vrel join failed");
    return;
  }
  measure_receiver(state, {vrel::bench::vrel_path(), "listen", "bob"});
}

void listen_floor(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!vrel::bench::join_as_this_process("bob")) {
    state.SkipWithError("vrel join failed");
    return;
  }
  measure_receiver(state, {LISTEN_FLOOR_PATH, (home.vrelery() / "bob").string()});
}

// Named ("listen/senders:4"), so that the sender count is not taken for a size.
void sender_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("senders")->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(6)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(listen)->Apply(sender_counts);
BENCHMARK(listen_floor)->Apply(sender_counts);

}  // namespace
