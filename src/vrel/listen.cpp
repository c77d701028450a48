#include "vrel/listen.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/text/quote.hpp"
#include "common/text/utf8.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/leave.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {
namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at the stop request.
constexpr std::chrono::milliseconds kStopCheck{100};
// How long a connection accepted at the stop may take to send its first byte.
constexpr std::chrono::milliseconds kStopGrace{100};
// The most connections held at once, whatever the process may open.
constexpr std::size_t kMostConnections = 4096;
// Descriptors kept free for everything else the process opens (the spool, the registry, git).
constexpr std::size_t kSpareDescriptors = 64;
// At most this many payload bytes are held in memory at once, across every connection: a frame
// that would go beyond is refused (its sender stores the message itself).
constexpr std::uint64_t kMinimumMemoryBudget = 256u << 20;
// Messages stored in one transaction at most.
constexpr std::size_t kMostPerBatch = 256;

// The claim under which a printing listener keeps the messages it is printing.
std::string print_claim(std::uint32_t pid) { return "listen:" + std::to_string(pid); }

// A whole message waiting to be stored, with the connection that brought it.
struct Arrived {
  TcpStream stream;
  std::string key;
  ReceivedMessage message;
  std::uint64_t bytes;  // counted against the memory budget until stored
};

// Stores the arrived messages on a thread of its own, a batch per transaction, and closes each
// connection: in order for a message kept, with a reset for one dropped. While a transaction
// commits, the next batch gathers, so many senders cost few commits.
class Storer {
 public:
  Storer(Listening& listening, const MessagePrinter* printer, std::atomic<std::uint64_t>& held)
      : listening_(listening), printer_(printer), held_(held), thread_([this] { run(); }) {}
  ~Storer() { finish(); }
  Storer(const Storer&) = delete;
  Storer& operator=(const Storer&) = delete;

  void add(Arrived arrived) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(arrived));
    }
    changed_.notify_one();
  }

  // Stores what is queued, then ends the thread.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (finishing_) return;
      finishing_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  bool output_failed() const { return output_failed_.load(); }

 private:
  void run() {
    for (;;) {
      std::vector<Arrived> batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || finishing_; });
        if (queue_.empty()) return;
        while (!queue_.empty() && batch.size() < kMostPerBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      store(batch);
      for (const Arrived& arrived : batch) held_ -= arrived.bytes;
    }
  }

  // The spool, opened again when the file it has open is no longer the agent's.
  Spool* spool() {
    if (!listening_.spool || !listening_.spool->still_current()) {
      listening_.spool.reset();
      auto opened = Spool::open(listening_.id, listening_.vrelery, PerchCreation::Never);
      if (!opened) {
        report("cannot open the spool: " + opened.error().message);
        return nullptr;
      }
      listening_.spool.emplace(std::move(*opened));
    }
    return &*listening_.spool;
  }

  void store(std::vector<Arrived>& batch) {
    const bool printing = printer_ != nullptr && !output_failed_;
    Spool* spool = this->spool();
    std::vector<Spool::Received> received;
    received.reserve(batch.size());
    for (const Arrived& arrived : batch) {
      received.push_back({arrived.message.sender, arrived.message.body, arrived.key});
    }
    const std::string claim = print_claim(listening_.pid);
    Result<std::vector<Spool::ReceivedResult>> results = make_error("no spool");
    if (spool != nullptr) {
      results = spool->store_received(
          received, printing ? std::optional<std::string_view>(claim) : std::nullopt);
    }
    if (!results) {
      // Nothing was stored: every sender learns it and stores its message itself.
      if (spool != nullptr) report("cannot store messages: " + results.error().message);
      for (Arrived& arrived : batch) tcp_close_reset(arrived.stream);
      return;
    }
    std::vector<std::int64_t> printed;
    std::vector<std::int64_t> not_printed;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& result = (*results)[i];
      if (result.store == ReceivedStore::Abandoned) continue;
      if (!printing) continue;
      if (!output_failed_ && (*printer_)(batch[i].message)) {
        printed.push_back(result.row_id);
      } else {
        output_failed_ = true;
        not_printed.push_back(result.row_id);
      }
    }
    if (!printed.empty()) (void)spool->confirm(printed);
    if (!not_printed.empty()) {
      // Stored but not shown: they wait in the spool for the agent's next read.
      if (auto given = spool->give_back(not_printed); !given) {
        report("cannot give back messages not printed: " + given.error().message);
      }
    }
    bool stored_pending = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if ((*results)[i].store == ReceivedStore::Stored) {
        tcp_close_orderly(batch[i].stream);
        stored_pending = stored_pending || !printing;
      } else {
        tcp_close_reset(batch[i].stream);  // its sender has stored it and stopped waiting
      }
    }
    // After the confirmations, which is what the senders wait for.
    if (stored_pending) spool->note_new_mail();
  }

  static void report(const std::string& what) {
    std::cerr << "vrel: listen: " + escape_for_message(what) + "\n" << std::flush;
  }

  Listening& listening_;
  const MessagePrinter* printer_;
  std::atomic<std::uint64_t>& held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Arrived> queue_;
  bool finishing_ = false;
  std::atomic<bool> output_failed_{false};
  std::thread thread_;  // last: started once everything it uses is in place
};

// One connection being read.
struct Incoming {
  TcpStream stream;
  std::string key;
  FrameReader frame;
  Clock::time_point deadline;
  Clock::time_point accepted_at;
  std::uint64_t reserved = 0;  // payload bytes counted against the memory budget
};

// Reads frames from every connection at once, on the calling thread.
class Receiver {
 public:
  Receiver(Listening& listening, const ListenOptions& options, Storer& storer,
           std::atomic<std::uint64_t>& held)
      : listening_(listening), options_(options), storer_(storer), held_(held) {
    const std::size_t allowed = raise_open_socket_limit();
    capacity_ = options.max_connections != 0
                    ? options.max_connections
                    : std::clamp<std::size_t>(
                          allowed > kSpareDescriptors ? allowed - kSpareDescriptors : 16, 16,
                          kMostConnections);
    budget_ = std::max<std::uint64_t>(kMinimumMemoryBudget, 4 * options.max_payload);
  }

  void run(const std::function<bool()>& stop) {
    while (!stop() && !storer_.output_failed()) round(true);
    // Connections the system completed before the stop belong to senders that may have written
    // their frame already: they are taken and served too, but one that sends nothing soon is
    // given up. Then every frame being read is finished or times out.
    const auto grace_end = Clock::now() + kStopGrace;
    accept_waiting();
    forget_closed();
    for (Incoming& incoming : connections_) {
      read_from(incoming);  // what has arrived already counts as started
      if (!incoming.frame.started()) incoming.deadline = std::min(incoming.deadline, grace_end);
    }
    while (!connections_.empty()) round(false);
  }

 private:
  // One wait for sockets, and what it found.
  void round(bool accepting) {
    forget_closed();
    const bool full = connections_.size() >= capacity_ && !has_idle();
    std::vector<PollItem> items;
    items.reserve(connections_.size() + 1);
    const bool watch_listener = accepting && !full;
    if (watch_listener) items.push_back({listening_.listener.socket.handle(), false});
    for (const Incoming& incoming : connections_) items.push_back({incoming.stream.handle(), false});
    auto wait = kStopCheck;
    const auto now = Clock::now();
    for (const Incoming& incoming : connections_) {
      wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                     std::chrono::ceil<std::chrono::milliseconds>(
                                         incoming.deadline - now)));
    }
    auto ready = poll_readable(items, wait);
    if (!ready) {
      // Out of memory or descriptors, typically: what is held frees some.
      sleep_for(kStopCheck);
      return;
    }
    const std::size_t first = watch_listener ? 1 : 0;
    for (std::size_t i = first; i < items.size(); ++i) {
      if (items[i].ready) read_from(connections_[i - first]);
    }
    drop_expired();
    if (watch_listener && items[0].ready) accept_waiting();
  }

  // Connections handed on or dropped.
  void forget_closed() {
    std::erase_if(connections_, [](const Incoming& incoming) { return !incoming.stream.is_open(); });
  }

  bool has_idle() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Incoming& incoming) { return !incoming.frame.started(); });
  }

  void accept_waiting() {
    // A bounded number per round, so that reading keeps pace with accepting.
    for (int taken = 0; taken < 256; ++taken) {
      if (connections_.size() >= capacity_) forget_closed();
      if (connections_.size() >= capacity_ && !give_up_longest_idle()) return;
      auto accepted = tcp_accept_pending(listening_.listener);
      if (!accepted || !*accepted) return;
      TcpStream stream = std::move(**accepted);
      auto key = connection_key(stream, true);
      if (!key) continue;  // gone already; closing it resets it
      const auto now = Clock::now();
      connections_.push_back(Incoming{std::move(stream), std::move(*key),
                                      FrameReader(options_.max_payload),
                                      now + options_.connection_timeout, now, 0});
      // A sender writes its frame right after connecting: it is often here already, and
      // reading it now saves a wait for sockets.
      read_from(connections_.back());
    }
  }

  // Resets the connection that has waited longest without sending a byte; false when every
  // connection has started its frame.
  bool give_up_longest_idle() {
    auto idle = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (!it->frame.started() && (idle == connections_.end() || it->accepted_at < idle->accepted_at)) {
        idle = it;
      }
    }
    if (idle == connections_.end()) return false;
    tcp_close_reset(idle->stream);
    connections_.erase(idle);
    return true;
  }

  void read_from(Incoming& incoming) {
    for (;;) {
      const std::span<char> space = incoming.frame.space();
      auto got = tcp_read_now(incoming.stream, space);
      if (!got) return drop(incoming);     // reset by the sender
      if (!*got) return;                   // nothing more for now
      if (**got == 0) return drop(incoming);  // ended before the frame was complete
      auto complete = incoming.frame.received(**got);
      if (!complete) return drop(incoming);  // announced more than the limit
      if (!incoming.reserved) {
        if (const auto announced = incoming.frame.announced()) {
          if (held_ + *announced > budget_) return drop(incoming);
          incoming.reserved = *announced;
          held_ += *announced;
        }
      }
      if (*complete) return hand_on(incoming);
    }
  }

  void hand_on(Incoming& incoming) {
    auto message = incoming.frame.message();
    // A sender name is written into the spool and shown to people and models: only a valid
    // agent identifier is taken. (An empty one means no sender.)
    if (!message || (!message->sender.empty() && !is_valid_sender_id(message->sender))) {
      return drop(incoming);
    }
    storer_.add(Arrived{std::move(incoming.stream), std::move(incoming.key), std::move(*message),
                        std::exchange(incoming.reserved, 0)});
  }

  void drop(Incoming& incoming) {
    held_ -= std::exchange(incoming.reserved, 0);
    tcp_close_reset(incoming.stream);
  }

  void drop_expired() {
    const auto now = Clock::now();
    for (Incoming& incoming : connections_) {
      if (incoming.stream.is_open() && now >= incoming.deadline) drop(incoming);
    }
  }

  Listening& listening_;
  const ListenOptions& options_;
  Storer& storer_;
  std::atomic<std::uint64_t>& held_;
  std::size_t capacity_ = 0;
  std::uint64_t budget_ = 0;
  std::vector<Incoming> connections_;
};

// Messages a printing listener of this agent took before it died without printing them: they
// wait in the spool again.
void give_back_unprinted(Spool& spool) {
  auto claims = spool.claims();
  if (!claims) return;
  for (const std::string& claim : *claims) {
    if (!claim.starts_with("listen:")) continue;
    const std::string pid_text = claim.substr(7);
    std::uint32_t pid = 0;
    try {
      pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    } catch (...) {
      continue;
    }
    if (pid == current_process_id() || process_alive(pid)) continue;
    (void)spool.settle_claims(claim, ClaimSettlement::GiveBack);
  }
}

}  // namespace

Result<Listening> start_listening(const ListenOptions& options) {
  const auto perch = perch_dir(options.id);
  if (!perch || !is_dir(*perch)) return make_error(no_perch_message(options.id));
  const auto address = parse_socket_address(options.address);
  if (!address) {
    return make_error("not a socket address: " + escape_for_message(options.address) +
                      " (give an IP address and a port: 127.0.0.1:0 or [::1]:0)");
  }
  if (!options.any_address && !is_loopback(*address)) {
    return make_error(escape_for_message(options.address) +
                      " is not a loopback address, and direct delivery carries no "
                      "authentication: give --any-address to listen on it all the same");
  }
  const fs::path vrelery = perch->parent_path();
  auto spool = Spool::open(options.id, vrelery, PerchCreation::Never);
  if (!spool) {
    return make_error("cannot open the spool of " + escape_for_message(options.id) + ": " +
                      spool.error().message);
  }
  give_back_unprinted(*spool);

  auto listener = tcp_listen(*address);
  if (!listener) return std::unexpected(listener.error());
  const auto bound = listener_address(*listener);
  if (!bound) return std::unexpected(bound.error());

  Listening listening{options.id, format_socket_address(*bound), current_process_id(), vrelery,
                      std::move(*listener), std::move(*spool)};
  if (auto registered = registry_register(listening.id, listening.address, listening.pid,
                                          std::to_string(unix_now()), listening.vrelery);
      !registered) {
    return make_error("cannot register " + escape_for_message(listening.id) + " as listening: " +
                      registered.error().message);
  }
  return listening;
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
  // The line goes to a terminal or another program: DEL and C1 controls are escaped too.
  return escape_del_and_c1(line.dump());
}

ServeEnd serve(Listening& listening, const ListenOptions& options, const MessagePrinter* printer,
               const std::function<bool()>& stop) {
  std::atomic<std::uint64_t> held{0};
  Storer storer(listening, printer, held);
  Receiver receiver(listening, options, storer, held);
  receiver.run(stop);
  storer.finish();
  return storer.output_failed() ? ServeEnd::OutputFailed : ServeEnd::Stopped;
}

void stop_listening(Listening& listening) {
  listening.listener.socket.close();
  (void)registry_remove_own(listening.id, listening.address, listening.pid, listening.vrelery);
}

}  // namespace vrel
