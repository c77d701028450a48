// A queued send_result beside the raw SQLite and file steps a queued send must do, and direct
// delivery (parse the address, connect with a time limit, write one frame, end the sending side
// and wait for the receiver's close) beside the raw socket calls doing the same to a real
// listener on 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "common/protocol/protocol.hpp"
#include "support/bench_perches.hpp"
#include "support/temp_home.hpp"
#include "support/test_listener.hpp"
#include "vrel/send.hpp"

namespace {

namespace fs = std::filesystem;
using vrel::bench::raw_exists;
using vrel::bench::raw_sqlite_sum;

constexpr const char* kBody = "hello there, this is a message of a usual length";

void send_queued(benchmark::State& state) {
  vrel::test::TempHome home;
  fs::create_directories(home.vrelery() / "bob");
  for (auto _ : state) benchmark::DoNotOptimize(vrel::send_result("bob", "alice", kBody));
}

// What a queued send must do: see that the target is not running (no ready marker) but has a
// perch, ask the registry for an address, insert into the spool, set the marker.
void send_queued_floor(benchmark::State& state) {
  vrel::test::TempHome home;
  const std::string vrelery = home.vrelery().string();
  const std::string perch = vrelery + "/bob";
  fs::create_directories(perch);
  (void)vrel::send_result("bob", "alice", kBody);  // the registry and the spool exist
  const std::string insert = std::string(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
      "VALUES ('alice', '") + kBody + "', ?1, 0, 0)";
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw_exists(perch + "/ready"));
    benchmark::DoNotOptimize(raw_exists(perch));
    benchmark::DoNotOptimize(raw_sqlite_sum(vrelery + "/.registry",
                                            {"SELECT pid FROM agents WHERE id = 'bob'"}));
    raw_sqlite_sum(perch + "/spool.db", {insert.c_str()}, std::time(nullptr));
    const int fd = ::open((perch + "/.has-messages").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// A listener on 127.0.0.1 that accepts and reads every connection on its own thread.
class Receiver {
 public:
  Receiver() : thread_([this] {
      while (!stop_) (void)listener_.accept_and_read_all();
    }) {}
  ~Receiver() {
    stop_ = true;
    // One last connection wakes the accept.
    if (auto address = vrel::parse_socket_address(address_text())) {
      (void)vrel::tcp_connect(*address, std::chrono::milliseconds(2000));
    }
    thread_.join();
  }
  std::string address_text() const { return listener_.address(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  vrel::test::TestListener listener_{false, 4096};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void direct_delivery(benchmark::State& state) {
  Receiver receiver;
  const std::string address = receiver.address_text();
  for (auto _ : state) {
    const auto parsed = vrel::parse_socket_address(address);
    auto stream = vrel::tcp_connect(*parsed, std::chrono::milliseconds(2000));
    if (!stream || !vrel::write_message(*stream, "alice", kBody) ||
        !vrel::finish_delivery(*stream, std::chrono::milliseconds(1000))) {
      state.SkipWithError("direct delivery failed");
      break;
    }
  }
}

// The raw calls: a non-blocking connect waited for with a time limit, one write of the frame
// (length and payload), shutdown of the sending side, a wait for the receiver's close, close.
void direct_delivery_floor(benchmark::State& state) {
  Receiver receiver;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(receiver.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload = std::string("__REPLY_TO__:alice\n") + kBody + "\n";
  for (auto _ : state) {
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    frame += payload;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    bool written =
        rc == 0 && ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    if (written) {
      ::shutdown(fd, SHUT_WR);
      pollfd closing{fd, POLLIN, 0};
      char byte;
      written = ::poll(&closing, 1, 1000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
    }
    ::close(fd);
    if (!written) {
      state.SkipWithError("raw delivery failed");
      break;
    }
  }
}

BENCHMARK(send_queued)->Unit(benchmark::kMicrosecond);
BENCHMARK(send_queued_floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(direct_delivery)->Unit(benchmark::kMicrosecond);
BENCHMARK(direct_delivery_floor)->Unit(benchmark::kMicrosecond);

}  // namespace
