// `vrel mcp` as an agent's host drives it: one server process on pipes, an initialize, then N
// tool calls in turn (each written once the previous answer has been read), timed by the CPU time
// (user + system) the server process used, from wait4 once its input has closed; reported per
// call. Beside it mcp_floor (bench/mcp_floor.cpp): a server that does only the required steps
// per call on kept connections.
// - mcp_pair/N: N pairs of `send` from the server's agent to itself (queued: it is not running)
//   and `inbox`, which takes that one message: one INSERT and one take per pair.
// - mcp_send/N: N sends to another agent that is not running.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A server process with its standard input and output on pipes.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
  }

  ~ServerProcess() { (void)finish(); }

  bool started() const { return pid_ > 0; }

  // Writes one message and reads the answer line; empty when the server ended or failed.
  std::string call(const Json& message) {
    const std::string line = message.dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t wrote = ::write(to_server_, line.data() + done, line.size() - done);
      if (wrote <= 0) return {};
      done += static_cast<std::size_t>(wrote);
    }
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t got = ::read(from_server_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Closes the server's input, waits for it to end and gives the CPU seconds it used (negative
  // when it failed).
  double finish() {
    if (pid_ <= 0) return -1;
    ::close(to_server_);
    ::close(from_server_);
    int status = 0;
    struct rusage used {};
    const pid_t waited = ::wait4(pid_, &status, 0, &used);
    pid_ = -1;
    if (waited <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) * 1e-6;
  }

 private:
  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string buffer_;
};

Json request(int id, const std::string& method, Json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json tool_call(int id, const std::string& tool, Json arguments) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

std::vector<std::string> vrel_server() { return {VREL_COMMAND_PATH, "mcp", "--id", "alice"}; }
std::vector<std::string> floor_server() { return {MCP_FLOOR_PATH, "alice"}; }

// Runs one server per iteration over `calls` calls made by `next(i)`, each answer checked by
// `expect`, and reports the server's CPU time per call.
template <class Next>
void drive(benchmark::State& state, const std::vector<std::string>& server, int calls, Next next) {
  vrel::test::TempHome home;
  fs::create_directories(home.vrelery() / "alice");
  fs::create_directories(home.vrelery() / "bob");
  // The floor expects the registry and the spools to exist, as they do after the first send.
  {
    ServerProcess setup(vrel_server());
    (void)setup.call(tool_call(1, "send", {{"target", "alice"}, {"body", "setup"}}));
    (void)setup.call(tool_call(2, "send", {{"target", "bob"}, {"body", "setup"}}));
    (void)setup.call(tool_call(3, "inbox", Json::object()));
  }
  const Json initialize = request(0, "initialize",
                                  {{"protocolVersion", "2025-11-25"},
                                   {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "bench"}, {"version", "0"}}}});
  for (auto _ : state) {
    ServerProcess process(server);
    if (!process.started() || process.call(initialize).empty()) {
      state.SkipWithError("the server did not start");
      break;
    }
    bool ok = true;
    for (int i = 0; i < calls && ok; ++i) {
      const auto [message, expected] = next(i + 1);
      ok = process.call(message).find(expected) != std::string::npos;
    }
    const double cpu = process.finish();
    if (!ok || cpu < 0) {
      state.SkipWithError("a call failed");
      break;
    }
    state.SetIterationTime(cpu / calls);
  }
}

// Send to itself, then take it: the inbox answer holds the body just sent.
void pairs(benchmark::State& state, const std::vector<std::string>& server) {
  const int pairs = static_cast<int>(state.range(0));
  drive(state, server, 2 * pairs, [](int i) {
    const std::string body = "message " + std::to_string((i + 1) / 2);
    if (i % 2 == 1) {
      return std::pair(tool_call(i, "send", {{"target", "alice"}, {"body", body}}),
                       std::string(R"("status":"queued")"));
    }
    return std::pair(tool_call(i, "inbox", Json::object()), R"("body":")" + body + "\"");
  });
}

void sends(benchmark::State& state, const std::vector<std::string>& server) {
  drive(state, server, static_cast<int>(state.range(0)), [](int i) {
    return std::pair(tool_call(i, "send", {{"target", "bob"}, {"body", "hello bob"}}),
                     std::string(R"("status":"queued")"));
  });
}

void mcp_pair(benchmark::State& state) { pairs(state, vrel_server()); }
void mcp_pair_floor(benchmark::State& state) { pairs(state, floor_server()); }
void mcp_send(benchmark::State& state) { sends(state, vrel_server()); }
void mcp_send_floor(benchmark::State& state) { sends(state, floor_server()); }

BENCHMARK(mcp_pair)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(mcp_pair_floor)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(mcp_send)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(mcp_send_floor)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
