// The server in process, fed line by line while it runs: calls on their own threads, ping while a
// call waits, cancellation, the end of input, and how outcomes and errors become tool results.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vrel/error.hpp"
#include "vrel/mcp/running_server.hpp"
#include "vrel/mcp/server.hpp"
#include "vrel/mcp/tool.hpp"

namespace {

using namespace vrel;
using namespace vrel::mcp;
using namespace vrel::mcp::test;

// Stands for a tool that waits long (an inbox wait): it waits until asked to stop, at most the
// deadline, and tells whether it was asked. Like an inbox read that took messages, it leaves
// the server what gives back what it took, and counts how often that ran.
struct WaitingTool {
  std::mutex mutex;
  std::condition_variable started;
  int running = 0;
  int stopped = 0;
  int given_back = 0;

  Tool tool() {
    return {"wait", "waits until stopped", object_schema({}, {}), [this](const ToolCall& call) {
              {
                std::lock_guard lock(mutex);
                ++running;
                started.notify_all();
              }
              if (call.give_back) {
                *call.give_back = [this] {
                  std::lock_guard lock(mutex);
                  ++given_back;
                };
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

  int given_back_count() {
    std::lock_guard lock(mutex);
    return given_back;
  }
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
  // What the cancelled call took is given back, as its answer is never written.
  server.stop();
  EXPECT_EQ(waiting.stopped_count(), 2);
  EXPECT_EQ(waiting.given_back_count(), 1);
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
                                     {"limit", integer_property("how many", 1, 100)},
                                     {"wait", number_property("how long", 0, 2.5)},
                                     {"state", choice_property("which", {"live", "spine"})}},
                                    {"target"});
  const struct {
    Json arguments;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{{"target", "bob"}}, nullptr},
      {{{"target", "bob"}, {"peek", true}, {"limit", 100}}, nullptr},
      {{{"target", "bob"}, {"limit", 3.0}}, nullptr},
      {{{"target", "bob"}, {"wait", 0.5}, {"state", "spine"}}, nullptr},
      {Json::object(), "missing argument \"target\""},
      {{{"target", 5}}, "argument \"target\" must be a string"},
      {{{"target", "bob"}, {"peek", "yes"}}, "argument \"peek\" must be a boolean (true or false)"},
      {{{"target", "bob"}, {"limit", 2.5}}, "argument \"limit\" must be an integer"},
      {{{"target", "bob"}, {"limit", 0}}, "argument \"limit\" must be at least 1"},
      {{{"target", "bob"}, {"limit", 101}}, "argument \"limit\" must be at most 100"},
      {{{"target", "bob"}, {"color", "red"}}, "unknown argument \"color\""},
      {{{"target", "bob"}, {"wait", 3}}, "argument \"wait\" must be at most 2.5"},
      {{{"target", "bob"}, {"wait", "1"}}, "argument \"wait\" must be a number"},
      {{{"target", "bob"}, {"state", "Live"}}, "argument \"state\" must be one of \"live\", \"spine\""},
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
