// `vrel mcp` whose standard output went away (its reader closed the pipe, or the disk is full):
// a call whose answer could not be written gives back the messages it took, alone, in a batch
// or while it waited, and the server ends (exit 1, saying so on standard error) although its
// input is still open. POSIX only: the output is arranged with posix_spawn, and the test keeps
// the server's input open itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/spool/spool.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "vrel/mcp/message.hpp"

extern char** environ;

namespace {

using namespace vrel;
using namespace vrel::test;
using namespace std::chrono_literals;
using vrel::mcp::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 30s;

enum class Output { ReaderGone, DiskFull };

// `vrel mcp --id alice` with its input on a pipe this test writes and keeps open, its output
// arranged as asked and its standard error in a file.
class Server {
 public:
  Server(Output output, const fs::path& dir) : err_file_(dir / "err") {
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    int output_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    if (output == Output::ReaderGone) {
      EXPECT_EQ(::pipe2(output_pipe, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, output_pipe[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> args{VREL_COMMAND_PATH, "mcp", "--id", "alice"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, VREL_COMMAND_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
    if (output_pipe[1] >= 0) ::close(output_pipe[1]);
    reader_ = output_pipe[0];
  }

  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
    close_output_reader();
    if (input_ >= 0) ::close(input_);
  }

  void write_line(const Json& message) {
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // One line of the server's output, while its reader is still there.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(reader_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The reader goes away.
  void close_output_reader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }

  // Waits (at most kDeadline) for the server to end, its input still open; its exit status, or
  // -1 when it did not end (it is then killed).
  int wait() {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string err() const { return read_text(err_file_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int reader_ = -1;
  fs::path err_file_;
};

Json call(const Json& id, const std::string& tool, Json arguments = Json::object()) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

Json initialize(const std::string& version) {
  return {{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", version},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
}

class McpOutputTest : public HomeTest {
 protected:
  McpOutputTest() {
    EXPECT_EQ(vrel_command({"join", "alice"}).status, 0);
  }

  void queue(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(spool_enqueue("alice", "bob", "m" + std::to_string(i), home.vrelery()));
    }
  }

  std::int64_t pending() { return *spool_pending_count("alice", home.vrelery()); }
};

const char* const kGoneMessage =
    "vrel mcp: cannot write to standard output; the server ends, and what the calls left "
    "unanswered took is pending again\n";

TEST_F(McpOutputTest, AReadWhoseAnswerCannotBeWrittenGivesItsMessagesBackAndTheServerEnds) {
  for (const Output output : {Output::ReaderGone, Output::DiskFull}) {
    SCOPED_TRACE(output == Output::ReaderGone ? "reader gone" : "disk full");
    queue(3);
    Server server(output, home.path());
    server.close_output_reader();
    server.write_line(call(1, "inbox"));
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.err(), kGoneMessage);
    EXPECT_EQ(pending(), 3);
    ASSERT_TRUE(spool_take("alice", home.vrelery()));
  }
}

TEST_F(McpOutputTest, ABatchWhoseAnswerCannotBeWrittenGivesItsMessagesBack) {
  queue(3);
  Server server(Output::ReaderGone, home.path());
  server.write_line(initialize("2025-03-26"));
  EXPECT_NE(server.read_line().find("\"protocolVersion\":\"2025-03-26\""), std::string::npos);
  server.close_output_reader();
  Json batch = Json::array();
  batch.push_back(call(1, "inbox", {{"limit", 2}}));
  batch.push_back(call(2, "inbox", {{"limit", 1}}));
  server.write_line(batch);
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.err(), kGoneMessage);
  EXPECT_EQ(pending(), 3);
}

// The output goes while a read waits for mail: the message it then takes cannot be shown, so it
// goes back.
TEST_F(McpOutputTest, AWaitingReadWhoseReaderWentAwayGivesTheMessageBack) {
  Server server(Output::ReaderGone, home.path());
  server.write_line(initialize("2025-11-25"));
  EXPECT_FALSE(server.read_line().empty());
  server.write_line(call(1, "inbox", {{"wait_seconds", 60}}));
  server.close_output_reader();
  const CommandRun sent = vrel_command({"send", "--from", "bob", "alice", "while nobody reads"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.err(), kGoneMessage);
  EXPECT_EQ(pending(), 1);
}

}  // namespace
