// The server in process, fed line by line while it runs: calls run by the reading thread or on
// workers, ping while a call waits, cancellation, calls beyond the running bound, batches, the
// end of input, an output that fails, and how outcomes and errors become tool results.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vrel/error.hpp"
#include "vrel/mcp/calls.hpp"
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

  // `on_worker`: the tool says it waits, so its calls go to a worker at once; otherwise the
  // reading thread runs each and hands the reading on once it takes long.
  Tool tool(bool on_worker = false) {
    Tool tool{"wait", "waits until stopped", object_schema({}, {}), Json(),
              [this](const ToolCall& call) {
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
    if (on_worker) tool.waits = [](const Json&) { return true; };
    return tool;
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

// Both ways a call runs: on a worker from the start, or on the reading thread, which hands the
// reading to another thread once the call takes long.
TEST(McpServerTest, PingIsAnsweredWhileCallsWaitAndACancelledCallGetsNoAnswer) {
  for (const bool on_worker : {true, false}) {
    SCOPED_TRACE(on_worker ? "on a worker" : "on the reading thread");
    WaitingTool waiting;
    RunningServer server({waiting.tool(on_worker)});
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
    EXPECT_EQ(server.stop(), ServeEnd::InputEnded);
    EXPECT_EQ(waiting.stopped_count(), 2);
    EXPECT_EQ(waiting.given_back_count(), 1);
    const Json second = server.output.wait_for("second");
    EXPECT_EQ(second["result"]["structuredContent"]["stopped"], true);
    for (const auto& message : server.output.messages()) EXPECT_NE(message["id"], 1) << message;
  }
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
      {"record", "", object_schema({}, {}), Json(),
       fixed(std::string(R"({"target":"b","n":1})"))},
      {"refusal", "", object_schema({}, {}), Json(),
       fixed(make_error("stop requires an ID or --all"))},
      {"fatal", "", object_schema({}, {}), Json(),
       [](const ToolCall&) -> Result<std::string> { throw_fatal("cannot create", "disk full"); }},
      {"needs-id", "", object_schema({}, {}), Json(),
       [](const ToolCall& c) -> Result<std::string> { return required_identity(c); }},
      {"typed", "", object_schema({{"n", integer_property("n", 1, 5)}}, {"n"}), Json(),
       fixed("{}")},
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

// Requests the server refuses as the protocol says, each with the error code the client's library
// turns into an exception, and a message that shows outside text escaped.
TEST(McpServerTest, AnUnknownToolAnUnknownCursorAndAnUnknownMethodAreProtocolErrors) {
  const std::vector<Tool> tools = {
      {"record", "", object_schema({}, {}), Json(), [](const ToolCall&) {
         return Result<std::string>("{}");
       }}};
  RunningServer server(tools);
  const struct {
    Json message;
    int code;             // 0: a result
    const char* text;     // the error message
  } cases[] = {
      {call(1, "fly"), kInvalidParams,
       "Invalid params: unknown tool \"fly\"; the tools are: record"},
      {call(2, "fl\ny"), kInvalidParams,
       "Invalid params: unknown tool \"fl\\ny\"; the tools are: record"},
      {request(3, "tools/list", {{"cursor", "page-2"}}), kInvalidParams,
       "Invalid params: no cursor \"page-2\" was handed out (the tool list has one page)"},
      {request(4, "tools/list", {{"cursor", 2}}), kInvalidParams,
       "Invalid params: no cursor of that type was handed out (the tool list has one page)"},
      {request(5, "tools/list", {{"cursor", nullptr}}), 0, ""},
      {request(6, "tools/list"), 0, ""},
      {request(7, "resources/\x1b[2Jlist"), kMethodNotFound,
       "Method not found: \"resources/\\x1B[2Jlist\""},
  };
  for (const auto& c : cases) server.input.write_line(c.message);
  for (const auto& c : cases) {
    const Json answer = server.output.wait_for(c.message["id"]);
    if (c.code == 0) {
      EXPECT_EQ(answer["result"]["tools"].size(), 1u) << answer;
    } else {
      EXPECT_EQ(answer["error"]["code"], c.code) << answer;
      EXPECT_EQ(answer["error"]["message"], c.text) << answer;
    }
  }
}

// Stands for calls that hold their workers until released.
struct BlockingTool {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  int ran = 0;

  Tool tool() {
    Tool tool{"block", "holds its worker until released", object_schema({}, {}), Json(),
              [this](const ToolCall&) {
                std::unique_lock lock(mutex);
                ++running;
                ++ran;
                changed.notify_all();
                changed.wait_for(lock, kDeadline, [this] { return released; });
                --running;
                return Result<std::string>("{}");
              }};
    tool.waits = [](const Json&) { return true; };
    return tool;
  }

  void wait_until_running(int calls) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return running >= calls; }));
  }

  int counts(int BlockingTool::*count) {
    std::lock_guard lock(mutex);
    return this->*count;
  }

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

std::string call_lines(int first, int end, const std::string& tool) {
  std::string lines;
  for (int id = first; id < end; ++id) lines += call(id, tool).dump() + "\n";
  return lines;
}

TEST(McpServerTest, CallsBeyondTheRunningBoundWaitTheirTurnAndOnlyAFullWaitingLineIsBusy) {
  BlockingTool blocking;
  RunningServer server({blocking.tool()});
  const int running = static_cast<int>(kMaxRunningCalls);
  const int total = running + static_cast<int>(kMaxWaitingCalls) + 1;
  server.input.write(call_lines(0, running, "block"));
  blocking.wait_until_running(running);
  server.input.write(call_lines(running, total, "block"));

  // The one call beyond the waiting line is told to come back later; the others wait.
  const Json busy = server.output.wait_for(total - 1);
  EXPECT_EQ(busy["error"]["code"], kServerBusy) << busy;
  EXPECT_EQ(busy["error"]["message"],
            "Server busy: 64 tool calls are running and 4096 are waiting; send this call again "
            "once one has been answered");
  // A waiting call that is cancelled never runs and gets no answer.
  server.input.write_line(cancel(total - 2));
  server.input.write_line(request("ping", "ping"));
  server.output.wait_for("ping");
  EXPECT_EQ(blocking.counts(&BlockingTool::running), running);

  blocking.release();
  server.output.wait_for_count(static_cast<std::size_t>(total));  // every other call, busy, ping
  EXPECT_EQ(server.stop(), ServeEnd::InputEnded);
  EXPECT_EQ(blocking.counts(&BlockingTool::ran), total - 2);
  std::set<Json> answered;
  for (const auto& message : server.output.messages()) {
    if (message.contains("result") && message["id"] != "ping") answered.insert(message["id"]);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(total - 2));
  EXPECT_FALSE(answered.contains(total - 2));
  EXPECT_FALSE(answered.contains(total - 1));
}

Json batch_of(std::initializer_list<Json> messages) {
  Json batch = Json::array();
  for (const auto& message : messages) batch.push_back(message);
  return batch;
}

TEST(McpServerTest, UnderTheVersionWithBatchesABatchIsAnsweredAsOneArray) {
  WaitingTool waiting;
  const std::vector<Tool> tools = {
      {"record", "", object_schema({}, {}), Json(),
       [](const ToolCall&) { return Result<std::string>(R"({"n":1})"); }},
      waiting.tool(true)};
  RunningServer server(tools);
  server.input.write_line(initialize(0, "2025-03-26"));
  server.output.wait_for(0);

  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = 9;
  response["result"] = Json::object();
  Json initialized = Json::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  Json no_version = Json::object();
  no_version["id"] = "x";
  no_version["method"] = "ping";
  server.input.write_line(batch_of({request("p", "ping"), call("c", "record"), initialized,
                                    response, no_version, initialize("i", "2025-03-26"), 7,
                                    call("w", "wait")}));
  waiting.wait_until_running(1);
  // The batch is written once its last call has an answer or, cancelled, never will.
  server.input.write_line(cancel("w"));
  const Json answers = server.output.wait_for_batch();
  std::map<Json, Json> by_id;
  for (const auto& answer : answers) by_id[answer["id"]] = answer;
  EXPECT_EQ(by_id.size(), 4u) << answers;
  EXPECT_EQ(by_id["p"]["result"], Json::object());
  EXPECT_EQ(by_id["c"]["result"]["structuredContent"]["n"], 1);
  EXPECT_EQ(by_id["x"]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(by_id["i"]["error"]["message"],
            "Invalid Request: initialize must not be part of a batch");

  // Only notifications: nothing to answer.
  server.input.write_line(batch_of({initialized, cancel("none")}));
  server.input.write_line(request("after", "ping"));
  server.output.wait_for("after");
  server.stop();
  std::size_t arrays = 0;
  for (const auto& message : server.output.messages()) arrays += message.is_array() ? 1 : 0;
  EXPECT_EQ(arrays, 1u);
  // The element 7 has no id, and 2025-03-26 has no error answer without one: it is logged.
  EXPECT_NE(server.log().find("not answered (protocol version 2025-03-26 has no error answer "
                              "without a request id): Invalid Request: a message must be a JSON "
                              "object"),
            std::string::npos)
      << server.log();
}

// A call whose answer could not be written gives back what it took, alone or in a batch; the
// calls still running are asked to stop and give back theirs; once none runs, the server says
// its output is gone, and it reads no further line.
TEST(McpServerTest, AnAnswerThatCannotBeWrittenGivesBackWhatItsCallTookAndTheServerEnds) {
  for (const bool in_batch : {false, true}) {
    SCOPED_TRACE(in_batch ? "in a batch" : "alone");
    std::atomic<int> taken_back{0};
    const Tool taking{"take", "", object_schema({}, {}), Json(), [&](const ToolCall& c) {
                        *c.give_back = [&] { ++taken_back; };
                        return Result<std::string>(R"({"messages":[1]})");
                      }};
    WaitingTool waiting;
    std::mutex mutex;
    std::condition_variable ended;
    int gone = 0;
    RunningServer server({taking, waiting.tool(true)}, std::nullopt, [&] {
      std::lock_guard lock(mutex);
      ++gone;
      ended.notify_all();
    });
    server.input.write_line(initialize(0, in_batch ? "2025-03-26" : "2025-11-25"));
    server.output.wait_for(0);
    server.input.write_line(call("w", "wait"));
    waiting.wait_until_running(1);

    server.output.fail();
    if (in_batch) {
      server.input.write_line(batch_of({call(1, "take"), call(2, "take")}));
    } else {
      server.input.write_line(call(1, "take"));
    }
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(ended.wait_for(lock, kDeadline, [&] { return gone > 0; }));
    }
    EXPECT_EQ(taken_back, in_batch ? 2 : 1);
    EXPECT_EQ(waiting.stopped_count(), 1);
    EXPECT_EQ(waiting.given_back_count(), 1);
    server.input.write_line(call(3, "take"));  // not read any more: takes nothing
    EXPECT_EQ(server.stop(), ServeEnd::OutputGone);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(taken_back, in_batch ? 2 : 1);
    EXPECT_NE(server.log().find("cannot write to standard output"), std::string::npos);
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
