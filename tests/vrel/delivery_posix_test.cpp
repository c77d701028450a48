// The delivery guarantee end to end, with real processes: what a sender reports and where its
// message is when the receiving side fails (a locked or broken spool, a listener that is stopped
// or killed, a flood of idle connections, a printing listener whose reader went away), readers
// whose output fails, and concurrent runs with listeners and readers killed at random in which
// every message is counted.
// POSIX only: the listeners and readers are stopped and killed with signals sent to children this
// test started itself, and standard output is arranged with posix_spawn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/platform/child.hpp"
#include "common/platform/listener.hpp"
#include "common/platform/process.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/vrelery/home.hpp"
#include "support/env.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using namespace vrel;
using namespace vrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A signal to a child this test started; never to pid 0 or a pid beyond 2^31-1.
void signal_child(std::uint32_t pid, int signal) {
  ASSERT_TRUE(pid > 0 && pid <= 0x7FFFFFFFu);
  ::kill(static_cast<pid_t>(pid), signal);
}

class DeliveryTest : public HomeTest {
 protected:
  DeliveryTest() {
    set_env("VREL", std::nullopt);
    // bob runs as long as this test does: a send to him reports "sent".
    EXPECT_EQ(vrel_command({"join", "bob", "--pid", std::to_string(current_process_id())}).status,
              0);
  }

  // Starts `vrel listen bob` and waits (at most 20 s) until it is registered.
  Child start_listener(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"listen", "bob"};
    args.insert(args.end(), extra.begin(), extra.end());
    Child listener = start_vrel_command(args);
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      const auto row = registry_lookup("bob", vrelery);
      if (row && row->pid == listener.id()) break;
      if (Clock::now() > deadline) {
        listener.terminate();
        const auto output = listener.wait();
        ADD_FAILURE() << "the listener did not register within 20 s: "
                      << (output ? output->err : output.error().message);
        break;
      }
      sleep_for(5ms);
    }
    return listener;
  }

  // Ends a listener this test started and reaps it.
  static void end(Child& listener) {
    listener.terminate();
    (void)listener.wait();
    listener.release();
  }

  std::int64_t rows(const std::string& where = "1") {
    return count_rows(spool, "SELECT COUNT(*) FROM messages WHERE " + where);
  }

  fs::path vrelery = home.vrelery();
  fs::path spool = vrelery / "bob" / "spool.db";
};

const std::string kSent = "{\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n";

// Holds the spool's write lock from another connection for `hold`, as another process would.
std::thread lock_spool_for(const fs::path& spool, std::chrono::milliseconds hold,
                           std::promise<void>& locked) {
  return std::thread([spool, hold, &locked] {
    auto db = sqlite::open_database(spool);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
    locked.set_value();
    std::this_thread::sleep_for(hold);
    ASSERT_TRUE(db->exec("COMMIT"));
  });
}

// The receiving side fails in several ways; each row says what the sender must report and where
// the message must be afterwards. A spool locked past the busy timeout, or not a database, can
// store nothing: the sender says so (exit 1) instead of "sent". A lock that ends in time, a
// listener that stops or dies: the message is stored exactly once.
TEST_F(DeliveryTest, WhatTheSenderReportsWhenTheReceiverFails) {
  const struct {
    const char* failure;
    std::chrono::milliseconds lock;  // held on the spool while sending
    bool garbage;                    // the spool replaced by a file that is not a database
    int status;
    std::int64_t rows;               // rows afterwards (-1: the spool cannot be read)
  } cases[] = {
      {"nothing fails", 0ms, false, 0, 1},
      {"spool locked for 3 s", 3000ms, false, 0, 1},
      {"spool locked for 9 s", 9000ms, false, 1, 0},
      {"spool not a database", 0ms, true, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    fs::remove(spool);
    ASSERT_TRUE(spool_pending_count("bob", vrelery));
    Child listener = start_listener();
    std::promise<void> locked;
    std::thread holder;
    if (c.lock > 0ms) {
      holder = lock_spool_for(spool, c.lock, locked);
      locked.get_future().wait();
    }
    if (c.garbage) {
      write_text(vrelery / "bob" / "spool.tmp", std::string(8192, 'x'));
      fs::rename(vrelery / "bob" / "spool.tmp", spool);
      fs::remove(vrelery / "bob" / "spool.db-wal");
      fs::remove(vrelery / "bob" / "spool.db-shm");
    }
    const CommandRun run = vrel_command({"send", "--from", "alice", "bob", c.failure});
    if (holder.joinable()) holder.join();
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.out, kSent);
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with("vrel: message to bob was not confirmed by its listener "
                                      "and could not be queued: "))
          << run.err;
    }
    if (c.rows >= 0) {
      EXPECT_EQ(rows(), c.rows);
    } else {
      EXPECT_FALSE(spool_pending_count("bob", vrelery));
    }
    end(listener);
  }
}

// A listener that stops (SIGSTOP) holds the connection without confirming: the sender stores
// the message itself, and the listener, once it goes on, does not store a second copy. A
// listener killed while it holds connections resets them: every sender stores its message.
TEST_F(DeliveryTest, AListenerStoppedOrKilledLosesAndDoublesNothing) {
  Child stopped = start_listener();
  signal_child(stopped.id(), SIGSTOP);
  const CommandRun run = vrel_command({"send", "--from", "alice", "bob", "while stopped"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kSent);
  signal_child(stopped.id(), SIGCONT);
  sleep_for(500ms);  // time to read whatever is still on the connection
  EXPECT_EQ(rows("body = 'while stopped'"), 1);
  EXPECT_EQ(rows("handover LIKE 'abandoned %'"), 1);
  end(stopped);

  Child killed = start_listener();
  signal_child(killed.id(), SIGSTOP);
  std::vector<std::future<CommandRun>> sends;
  for (int i = 0; i < 5; ++i) {
    sends.push_back(std::async(std::launch::async, [i] {
      return vrel_command({"send", "--from", "alice", "bob", "queued on a dead listener " +
                                                               std::to_string(i)});
    }));
  }
  sleep_for(700ms);  // the senders wait for a confirmation that never comes
  signal_child(killed.id(), SIGKILL);
  for (auto& send : sends) {
    const CommandRun done = send.get();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, kSent);
  }
  EXPECT_EQ(rows("body LIKE 'queued on a dead listener %'"), 5);
  EXPECT_EQ(rows("body LIKE 'queued on a dead listener %' AND delivered = 0"), 5);
  (void)killed.wait();
  killed.release();
}

// Idle connections held open against the listener do not keep real senders from being served:
// every send is confirmed by the listener itself (its rows carry the listener's key), not stored
// by a sender that gave up waiting.
TEST_F(DeliveryTest, IdleConnectionsDoNotHoldUpRealSenders) {
  Child listener = start_listener();
  const std::size_t allowed = raise_open_socket_limit();
  const std::size_t flood = std::min<std::size_t>(1500, allowed > 200 ? allowed - 100 : 100);
  const auto address = parse_socket_address(registry_lookup("bob", vrelery)->address);
  ASSERT_TRUE(address);
  std::vector<TcpStream> idle;
  for (std::size_t i = 0; i < flood; ++i) {
    auto stream = tcp_connect(*address, 2000ms);
    if (!stream) break;  // the system's backlog is full: the flood is as big as it gets
    idle.push_back(std::move(*stream));
  }
  EXPECT_GE(idle.size(), std::min<std::size_t>(flood, 100u));
  for (int i = 0; i < 5; ++i) {
    const CommandRun run = vrel_command({"send", "--from", "alice", "bob", "real " + std::to_string(i)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kSent);
  }
  EXPECT_EQ(rows("body LIKE 'real %' AND handover LIKE 'received %'"), 5);
  idle.clear();
  end(listener);
}

// A child started with its standard output arranged here: closed, the full device, or a pipe
// whose reading end is closed once `first_line` has been read from it.
enum class Output { Closed, Full, BrokenPipe };

struct Spawned {
  pid_t pid = -1;
  std::string first_line;  // BrokenPipe: what was read before the reader went away
  fs::path err_file;
};

Spawned spawn_vrel(const std::vector<std::string>& args, Output output, const fs::path& dir,
                   bool read_first_line = false) {
  Spawned spawned;
  spawned.err_file = dir / ("err-" + std::to_string(Clock::now().time_since_epoch().count()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_ends[2] = {-1, -1};
  switch (output) {
    case Output::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Output::Full:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Output::BrokenPipe:
      EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, spawned.err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{VREL_COMMAND_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&spawned.pid, VREL_COMMAND_PATH, &actions, nullptr, argv.data(), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  if (output == Output::BrokenPipe) {
    ::close(pipe_ends[1]);
    if (read_first_line) {
      char c;
      while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') spawned.first_line += c;
    }
    ::close(pipe_ends[0]);  // the reader goes away
  }
  return spawned;
}

// Waits (at most 30 s) for a child spawned here; its exit status, or -1 (then it is killed).
int wait_spawned(const Spawned& spawned) {
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(spawned.pid, &status, WNOHANG);
    if (done == spawned.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the child did not end within 30 s";
      if (spawned.pid > 0) ::kill(spawned.pid, SIGKILL);
      (void)::waitpid(spawned.pid, &status, 0);
      return -1;
    }
    sleep_for(5ms);
  }
}

// An inbox whose output cannot be written gives the messages it took back, and says so.
TEST_F(DeliveryTest, AnInboxWhoseOutputFailsGivesItsMessagesBack) {
  for (const auto output : {Output::Closed, Output::Full, Output::BrokenPipe}) {
    SCOPED_TRACE(static_cast<int>(output));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool_enqueue("bob", "alice", "m" + std::to_string(i), vrelery));
    const Spawned reader = spawn_vrel({"inbox", "bob"}, output, home.path());
    EXPECT_EQ(wait_spawned(reader), 1);
    EXPECT_EQ(read_text(reader.err_file),
              "vrel: cannot write to standard output; the messages taken are pending again\n");
    EXPECT_EQ(spool_pending_count("bob", vrelery), 3);
    ASSERT_TRUE(spool_take("bob", vrelery));
  }
}

// A printing listener whose reader went away does not die of SIGPIPE: the message it was
// printing is confirmed to its sender and waits in the spool; the listener ends cleanly.
TEST_F(DeliveryTest, APrintingListenerWhoseReaderWentAwayKeepsTheMessage) {
  const Spawned listener = spawn_vrel({"listen", "bob", "--print"}, Output::BrokenPipe,
                                      home.path(), true);
  EXPECT_TRUE(listener.first_line.starts_with("{\"id\":\"bob\"")) << listener.first_line;
  const CommandRun run = vrel_command({"send", "--from", "alice", "bob", "nobody reads this"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kSent);
  EXPECT_EQ(wait_spawned(listener), 1);
  EXPECT_EQ(read_text(listener.err_file),
            "vrel: standard output went away; the messages not printed wait in the spool (vrel "
            "inbox)\n");
  EXPECT_EQ(rows("body = 'nobody reads this' AND delivered = 0 AND claim IS NULL"), 1);
  EXPECT_EQ(registry_lookup("bob", vrelery), std::nullopt);
}

// A waiting reader ends when the agent is stopped and its perch removed, and brings nothing back.
TEST_F(DeliveryTest, AWaitEndsWhenThePerchIsRemoved) {
  SleepingChild agent;  // the process `vrel stop` ends: one of this test's own
  ASSERT_EQ(vrel_command({"join", "temp", "--state", "working", "--pid",
                          std::to_string(agent.pid())})
                .status,
            0);
  Child reader = start_vrel_command({"inbox", "temp", "--wait", "60"});
  sleep_for(300ms);  // it is waiting by now
  ASSERT_EQ(vrel_command({"stop", "temp"}).status, 0);
  auto waiting = std::async(std::launch::async, [&reader] { return reader.wait(); });
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "still waiting";
  const auto output = waiting.get();
  reader.release();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 1);
  EXPECT_EQ(output->err,
            "vrel: cannot wait for mail: the perch of temp was removed (the agent was stopped)\n");
  sleep_for(200ms);
  EXPECT_FALSE(fs::exists(vrelery / "temp"));
  const CommandRun late = vrel_command({"send", "temp", "hello"});
  EXPECT_EQ(late.out, "{\"target\":\"temp\",\"status\":\"no_perch\",\"queued\":false}\n");
}

// The messages of every inbox output line, by body.
void collect(const std::string& out, std::map<std::string, int>& seen,
             std::vector<std::int64_t>* rows = nullptr) {
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (line.empty()) continue;
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.contains("messages")) continue;
    for (const auto& message : json["messages"]) {
      ++seen[message["body"].get<std::string>()];
      if (rows) rows->push_back(message["id"].get<std::int64_t>());
    }
  }
}

// Senders, readers and a listener at once, the listener killed and started again at random:
// every message reaches exactly one reader, once.
TEST_F(DeliveryTest, EveryMessageIsReadOnceWhileListenersAreKilled) {
  constexpr int kSenders = 4;
  constexpr int kEach = 30;
  std::atomic<bool> sending{true};
  std::mutex seen_mutex;
  std::map<std::string, int> seen;

  std::thread killer([&] {
    std::mt19937 random(12345);
    Child listener = start_listener();
    while (sending) {
      sleep_for(std::chrono::milliseconds(150 + random() % 300));
      signal_child(listener.id(), SIGKILL);
      (void)listener.wait();
      listener.release();
      listener = start_listener();
    }
    end(listener);
  });
  std::vector<std::thread> readers;
  std::atomic<bool> reading{true};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (reading) {
        const CommandRun run = vrel_command({"inbox", "bob", "--wait", "0.5"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::lock_guard lock(seen_mutex);
        collect(run.out, seen);
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (int m = 0; m < kEach; ++m) {
        const std::string body = "s" + std::to_string(s) + "-" + std::to_string(m);
        const CommandRun run = vrel_command({"send", "--from", "alice", "bob", body});
        EXPECT_EQ(run.status, 0) << body << ": " << run.err;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  sending = false;
  killer.join();
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard lock(seen_mutex);
      if (seen.size() >= kSenders * kEach) break;
    }
    if (Clock::now() > deadline) break;
    sleep_for(50ms);
  }
  reading = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach)) << "messages lost";
  for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body << " read more than once";
  EXPECT_EQ(spool_pending_count("bob", vrelery), 0);
}

// Readers that must not lose a message when they die read in two steps, `inbox --peek` then
// `ack`: killed at random between the two, they lose nothing (a message may be seen again).
TEST_F(DeliveryTest, PeekAndAckReadersKilledAtRandomLoseNothing) {
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(spool_enqueue("bob", "alice", "m" + std::to_string(i), vrelery));
  }
  std::map<std::string, int> seen;
  std::mt19937 random(4242);
  int kills = 0;
  for (int round = 0; round < 200 && spool_pending_count("bob", vrelery).value_or(0) > 0; ++round) {
    const CommandRun peek = vrel_command({"inbox", "bob", "--peek", "--limit", "5"});
    ASSERT_EQ(peek.status, 0) << peek.err;
    std::vector<std::int64_t> rows;
    collect(peek.out, seen, &rows);
    if (rows.empty()) break;
    std::vector<std::string> ack{"ack", "--id", "bob"};
    for (const auto row : rows) ack.push_back(std::to_string(row));
    Child acking = start_vrel_command(ack);
    if (random() % 3 == 0) {  // the reader dies before (or while) it acknowledges
      signal_child(acking.id(), SIGKILL);
      ++kills;
    }
    (void)acking.wait();
    acking.release();
  }
  EXPECT_GT(kills, 0);
  EXPECT_EQ(spool_pending_count("bob", vrelery), 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages)) << "messages lost";
}

}  // namespace
