#include "vrel/listen.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

using Clock = std::chrono::steady_clock;

// How often the accept loop looks at the stop request.
constexpr std::chrono::milliseconds kStopCheck{100};
// Connections served at once; further ones wait in the system's backlog until a slot frees.
constexpr std::size_t kMaxConnections = 64;

// The connections being served, each on a thread of its own, and how many are still running.
class Connections {
 public:
  ~Connections() { join_all(); }

  // Runs `serve` on a new thread; when no thread can be started, the connection is dropped.
  template <class Serve>
  void start(Serve serve) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      workers_.push_back({std::thread([this, done, serve = std::move(serve)]() mutable {
                            serve();
                            std::lock_guard lock(mutex_);
                            --running_;
                            done->store(true);
                            changed_.notify_all();
                          }),
                          done});
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      --running_;
    }
  }

  // Waits at most `timeout` for a free slot; true when there is one.
  bool wait_for_slot(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return running_ < kMaxConnections; });
  }

  // Joins the threads whose connection has ended, so that none stays around unjoined.
  void join_finished() {
    std::erase_if(workers_, [](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
  }

  void join_all() {
    for (auto& worker : workers_) worker.thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last step
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  std::vector<Worker> workers_;
};

}  // namespace

Result<Listening> start_listening(const ListenOptions& options) {
  const auto perch = perch_dir(options.id);
  if (!perch || !is_dir(*perch)) {
    return make_error("no perch for " + options.id + ": run vrel join");
  }
  const auto address = parse_socket_address(options.address);
  if (!address) {
    return make_error("not a socket address: " + options.address +
                      " (give an IP address and a port: 127.0.0.1:0 or [::1]:0)");
  }
  if (!options.any_address && !is_loopback(*address)) {
    return make_error(options.address +
                      " is not a loopback address, and direct delivery carries no "
                      "authentication: give --any-address to listen on it all the same");
  }

  auto listener = tcp_listen(*address);
  if (!listener) return std::unexpected(listener.error());
  const auto bound = listener_address(*listener);
  if (!bound) return std::unexpected(bound.error());

  Listening listening{options.id, format_socket_address(*bound), current_process_id(),
                      vrelery_dir(), std::move(*listener)};
  if (auto registered = registry_register(listening.id, listening.address, listening.pid,
                                          std::to_string(unix_now()), listening.vrelery);
      !registered) {
    return make_error("cannot register " + listening.id + " as listening: " +
                      registered.error().message);
  }
  return listening;
}

MessageSink spool_sink(const Listening& listening) {
  return [id = listening.id, vrelery = listening.vrelery](const ReceivedMessage& message) {
    return spool_enqueue(id, message.sender, message.body, vrelery);
  };
}

std::string listening_json(const Listening& listening) {
  nlohmann::ordered_json line;
  line["id"] = listening.id;
  line["address"] = listening.address;
  line["pid"] = listening.pid;
  return line.dump();
}

std::string message_json(const ReceivedMessage& message) {
  nlohmann::ordered_json line;
  line["from"] = message.sender;
  line["body"] = message.body;
  return line.dump();
}

void serve(Listening& listening, const ListenOptions& options, const MessageSink& sink,
           const std::function<bool()>& stop) {
  Connections connections;
  const auto take = [&](TcpStream stream) {
    connections.start([stream = std::move(stream), &options, &sink, &stop]() mutable {
      const auto deadline = Clock::now() + options.connection_timeout;
      // Nothing partial is ever handed on: read_message gives a whole message or an error.
      if (auto message = read_message(stream, options.max_payload, deadline, stop)) {
        (void)sink(*message);
      }
      stream.close();  // only now: the sender takes an orderly close as "delivered"
    });
  };
  while (!stop()) {
    connections.join_finished();
    if (!connections.wait_for_slot(kStopCheck)) continue;
    auto accepted = tcp_accept(listening.listener, kStopCheck);
    if (!accepted) {
      // Out of descriptors or memory, typically: the running connections free some.
      sleep_for(kStopCheck);
      continue;
    }
    if (*accepted) take(std::move(**accepted));
  }
  // Connections the system completed before the stop belong to senders that have already
  // written their frame: they are served too, so no message that was handed over is lost.
  for (;;) {
    auto accepted = tcp_accept(listening.listener, std::chrono::milliseconds(0));
    if (!accepted || !*accepted) break;
    take(std::move(**accepted));
  }
  connections.join_all();
}

void stop_listening(Listening& listening) {
  listening.listener.socket.close();
  (void)registry_remove_own(listening.id, listening.address, listening.pid, listening.vrelery);
}

}  // namespace vrel
