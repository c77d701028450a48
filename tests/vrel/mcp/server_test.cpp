// The server in process, fed line by line while it runs: calls on their own threads, ping while a
// call waits, cancellation, the end of input, and how outcomes and errors become tool results.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.hpp"
#include "vrel/mcp/server.hpp"
#include "vrel/mcp/tool.hpp"

namespace {

using namespace vrel;
using namespace vrel::mcp;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// Standard input of the server as the test writes it: reads block until a line is given or the
// input is closed.
class InputPipe : public std::streambuf {
 public:
  void write_line(const Json& message) { write(message.dump() + "\n"); }

  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    pending_.append(text);
    ready_.notify_all();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    current_.assign(pending_.begin(), pending_.end());
    pending_.clear();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_.front());
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string pending_;
  std::string current_;
  bool closed_ = false;
};

// Standard output of the server: complete lines, parsed, that the test can wait for.
class OutputLines : public std::streambuf {
 public:
  // Waits until a message with this id has been written; fails the test after the deadline.
  Json wait_for(const Json& id) {
    std::unique_lock lock(mutex_);
    Json found;
    const bool seen = ready_.wait_for(lock, kDeadline, [&] {
      for (const auto& message : messages_) {
        if (message.value("id", Json()) == id) {
          found = message;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no answer to id " << id.dump();
    return found;
  }

  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    const char ch = traits_type::to_char_type(c);
    if (ch != '\n') {
      line_.push_back(ch);
      return c;
    }
    messages_.push_back(Json::parse(line_));
    line_.clear();
    ready_.notify_all();
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string line_;
  std::vector<Json> messages_;
};

// Stands for a tool that waits long (an inbox wait): it waits until asked to stop, at most the
// deadline, and tells whether it was asked.
struct WaitingTool {
  std::mutex mutex;
  std::condition_variable started;
  int running = 0;
  int stopped = 0;

  Tool tool() {
    return {"wait", "waits until stopped", object_schema({}, {}), [this](const ToolCall& call) {
              {
                std::lock_guard lock(mutex);
                ++running;
                started.notify_all();
              }
              std::mutex idle;
              std::condition_variable_any never;
              std::unique_lock lock(idle);
              never.wait_for(lock, call.stop, kDeadline, [] { return false; });
              const bool asked = call.stop.stop_requested();
              {
                std::lock_guard count(mutex);
                if (asked) ++stopped;
              }
              Json record = Json::object();
              record["stopped"] = asked;
              return Result<std::string>(record.dump());
            }};
  }

  void wait_until_running(int calls) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(started.wait_for(lock, kDeadline, [&] { return running >= calls; }));
  }

  int stopped_count() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

Json request(const Json& id, const std::string& method, Json params = Json::object()) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

Json call(const Json& id, const std::string& tool, Json arguments = Json::object()) {
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = std::move(arguments);
  return request(id, "tools/call", std::move(params));
}

Json cancel(const Json& id) {
  Json params = Json::object();
  params["requestId"] = id;
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = "notifications/cancelled";
  m["params"] = std::move(params);
  return m;
}

// A server running on its own thread over the two pipes, ended by closing its input.
class RunningServer {
 public:
  explicit RunningServer(std::vector<Tool> tools) {
    setup_.name = "test";
    setup_.version = "0";
    setup_.tools = std::move(tools);
    thread_ = std::jthread([this] {
      std::istream in(&input);
      std::ostream out(&output);
      serve(in, out, log_, setup_);
    });
  }
  ~RunningServer() { stop(); }

  // Closes the input and waits until `serve` has returned.
  void stop() {
    input.close();
    if (thread_.joinable()) thread_.join();
  }

  InputPipe input;
  OutputLines output;

 private:
  ServerSetup setup_;
  std::ostringstream log_;
  std::jthread thread_;
};

TEST(McpServerTest, PingIsAnsweredWhileCallsWaitAndACancelledCallGetsNoAnswer) {
  WaitingTool waiting;
  RunningServer server({waiting.tool()});
  server.input.write_line(call(1, "wait"));
  server.input.write_line(call("second", "wait"));
  waiting.wait_until_running(2);

  server.input.write_line(request(2, "ping"));
  EXPECT_EQ(server.output.wait_for(2)["result"], Json::object());

  server.input.write_line(cancel(1));
  server.input.write_line(cancel("no-such-call"));
  server.input.write_line(request(3, "ping"));
  EXPECT_EQ(server.output.wait_for(3)["result"], Json::object());

  // The end of input stops the call still waiting; it is answered, the cancelled one is not.
  server.stop();
  EXPECT_EQ(waiting.stopped_count(), 2);
  const Json second = server.output.wait_for("second");
  EXPECT_EQ(second["result"]["structuredContent"]["stopped"], true);
  for (const auto& message : server.output.messages()) EXPECT_NE(message["id"], 1) << message;
}

TEST(McpServerTest, AnIdOfARunningCallIsRefusedUntilThatCallEnds) {
  WaitingTool waiting;
  RunningServer server({waiting.tool()});
  server.input.write_line(call(7, "wait"));
  waiting.wait_until_running(1);
  server.input.write_line(call(7, "wait"));
  server.input.write_line(request(8, "ping"));
  server.output.wait_for(8);
  const Json refused = server.output.wait_for(7);
  EXPECT_EQ(refused["error"]["code"], kInvalidRequest) << refused;
  server.stop();
  EXPECT_EQ(waiting.stopped_count(), 1);
}

TEST(McpServerTest, OutcomesErrorValuesAndFatalErrorsBecomeToolResults) {
  const auto fixed = [](Result<std::string> outcome) {
    return [outcome](const ToolCall&) { return outcome; };
  };
  std::vector<Tool> tools = {
      {"record", "", object_schema({}, {}), fixed(std::string(R"({"target":"b","n":1})"))},
      {"refusal", "", object_schema({}, {}), fixed(make_error("stop requires an ID or --all"))},
      {"fatal", "", object_schema({}, {}),
       [](const ToolCall&) -> Result<std::string> { throw_fatal("cannot create", "disk full"); }},
      {"needs-id", "", object_schema({}, {}),
       [](const ToolCall& c) -> Result<std::string> { return required_identity(c); }},
      {"typed", "", object_schema({{"n", integer_property("n", 1, 5)}}, {"n"}), fixed("{}")},
  };
  RunningServer server(std::move(tools));
  const struct {
    Json call;
    bool is_error;
    const char* text;
  } cases[] = {
      {call(1, "record"), false, R"({"target":"b","n":1})"},
      {call(2, "refusal"), true, "stop requires an ID or --all"},
      {call(3, "fatal"), true, "cannot create: disk full"},
      {call(4, "nope"), true, "unknown tool \"nope\"; the tools are: record, refusal, fatal, needs-id, typed"},
      {call(5, "needs-id"), true, "no agent identity: start the server as `vrel mcp --id ID`, or with VREL set to the agent's identifier"},
      {call(6, "typed"), true, "typed: missing argument \"n\""},
      {call(7, "typed", {{"n", 9}}), true, "typed: argument \"n\" must be at most 5"},
  };
  for (const auto& c : cases) server.input.write_line(c.call);
  for (const auto& c : cases) {
    const Json result = server.output.wait_for(c.call["id"])["result"];
    EXPECT_EQ(result["isError"], c.is_error) << result;
    ASSERT_EQ(result["content"].size(), 1u) << result;
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_EQ(result["content"][0]["text"], c.text);
    EXPECT_EQ(result.contains("structuredContent"), !c.is_error) << result;
    if (!c.is_error) {
      EXPECT_EQ(result["structuredContent"], Json::parse(c.text));
    }
  }
}

TEST(McpToolTest, ArgumentsAreCheckedAgainstTheInputSchema) {
  const Json schema = object_schema({{"target", text_property("who")},
                                     {"peek", flag_property("only look")},
                                     {"limit", integer_property("how many", 1, 100)}},
                                    {"target"});
  const struct {
    Json arguments;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{{"target", "bob"}}, nullptr},
      {{{"target", "bob"}, {"peek", true}, {"limit", 100}}, nullptr},
      {{{"target", "bob"}, {"limit", 3.0}}, nullptr},
      {Json::object(), "missing argument \"target\""},
      {{{"target", 5}}, "argument \"target\" must be a string"},
      {{{"target", "bob"}, {"peek", "yes"}}, "argument \"peek\" must be a boolean (true or false)"},
      {{{"target", "bob"}, {"limit", 2.5}}, "argument \"limit\" must be an integer"},
      {{{"target", "bob"}, {"limit", 0}}, "argument \"limit\" must be at least 1"},
      {{{"target", "bob"}, {"limit", 101}}, "argument \"limit\" must be at most 100"},
      {{{"target", "bob"}, {"color", "red"}}, "unknown argument \"color\""},
  };
  for (const auto& c : cases) {
    const Status checked = check_arguments(schema, c.arguments);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.arguments << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.arguments;
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

}  // namespace
