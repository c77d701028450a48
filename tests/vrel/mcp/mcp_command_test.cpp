// `vrel mcp` as a client starts it: whatever arrives on standard input, standard output carries
// well-formed protocol messages only, and the tools give the operations' outcome records.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/child.hpp"
#include "common/platform/process.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"
#include "vrel/mcp/message.hpp"
#include "vrel/mcp/server.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using vrel::mcp::Json;

struct ServerRun {
  int status = -1;
  std::vector<Json> messages;  // standard output, one message per line
  std::string err;
};

// Runs `vrel mcp ARGS` with this input, to its end, and reads every line of its output as JSON.
ServerRun run_server(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> full = {"mcp"};
  full.insert(full.end(), args.begin(), args.end());
  ServerRun run;
  auto child = Child::start({VREL_COMMAND_PATH, full, input, true, true});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return run;
  }
  auto output = child->wait();
  child->release();
  if (!output) {
    ADD_FAILURE() << output.error().message;
    return run;
  }
  run.status = output->exit_code;
  run.err = output->err;
  std::size_t start = 0;
  while (start < output->out.size()) {
    const std::size_t end = output->out.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output does not end in a line feed: " << output->out.substr(start);
      break;
    }
    const std::string line = output->out.substr(start, end - start);
    try {
      run.messages.push_back(Json::parse(line));
    } catch (const Json::exception& e) {
      ADD_FAILURE() << "not a JSON line on standard output: " << line;
    }
    start = end + 1;
  }
  return run;
}

std::string line_of(const Json& message) { return message.dump() + "\n"; }

Json request(const Json& id, const std::string& method, Json params = Json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json call(const Json& id, const std::string& tool, Json arguments = Json::object()) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

const Json* answer_to(const ServerRun& run, const Json& id) {
  for (const auto& m : run.messages) {
    if (m.contains("id") && m["id"] == id) return &m;
  }
  return nullptr;
}

class McpCommandTest : public HomeTest {
 protected:
  McpCommandTest() { set_env("VREL", std::nullopt); }
  fs::path vrelery = home.vrelery();
};

TEST_F(McpCommandTest, EveryInputLineGetsAWellFormedAnswerOrNoneAsTheProtocolSays) {
  const Json null;
  const struct {
    std::string line;
    std::optional<Json> id;  // the id of the answer; none: no answer at all
    int code;                // the error code, 0 for a result
  } cases[] = {
      {"not json", null, mcp::kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", null, mcp::kParseError},
      {"\xff\xfe", null, mcp::kParseError},
      {R"("\ud800")", null, mcp::kParseError},
      {R"("text")", null, mcp::kInvalidRequest},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", null, mcp::kInvalidRequest},
      {"[]", null, mcp::kInvalidRequest},
      {"42", null, mcp::kInvalidRequest},
      {R"({"id":1,"method":"ping"})", 1, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", null, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", null, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 1, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1})", 1, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 1, mcp::kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping","params":[1]})", "s", mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", 1, mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", 1,
       mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list","arguments":[]}})",
       1, mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\r", 2, 0},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", std::nullopt, 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt, 0},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})",
       std::nullopt, 0},
      {R"({"jsonrpc":"2.0","method":"ping","params":"x"})", std::nullopt, 0},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", std::nullopt, 0},
      {"   ", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Each case ends with a ping, to show that the server read on after it.
    const ServerRun run =
        run_server({}, c.line + "\n" + line_of(request("after", "ping")));
    EXPECT_EQ(run.status, 0) << c.line;
    EXPECT_EQ(run.err, "") << c.line;
    ASSERT_EQ(run.messages.size(), c.id ? 2u : 1u) << c.line;
    EXPECT_EQ(run.messages.back(), Json::parse(R"({"jsonrpc":"2.0","id":"after","result":{}})"));
    if (!c.id) continue;
    const Json& answer = run.messages.front();
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], *c.id) << c.line;
    if (c.code == 0) {
      EXPECT_TRUE(answer.contains("result")) << c.line << " -> " << answer;
    } else {
      EXPECT_EQ(answer["error"]["code"], c.code) << c.line << " -> " << answer;
      EXPECT_TRUE(answer["error"]["message"].is_string());
    }
  }
}

TEST_F(McpCommandTest, AHugeLineIsRefusedAndTheServerReadsOn) {
  const std::string huge(mcp::kMaxLineBytes + 10, 'x');
  const ServerRun run = run_server({}, huge + "\n" + line_of(request(1, "ping")));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[0]["id"], Json());
  EXPECT_EQ(run.messages[0]["error"]["code"], mcp::kParseError);
  EXPECT_EQ(run.messages[1]["id"], 1);
}

// Lines that once crashed the server (deep nesting overflowed the stack), slipped through (a
// NUL ended the reader's input early) or cost it memory out of all proportion (a flat array of
// 14 MB took 370 MB): each is a parse error now, and the server reads on.
TEST_F(McpCommandTest, HostileLinesAreParseErrorsAndTheServerReadsOn) {
  const std::size_t deep = 100000;
  std::string flat = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[0)";
  flat.reserve(14 * 1024 * 1024);
  while (flat.size() < 14 * 1024 * 1024) flat += ",0";
  flat += "]}}";
  const struct {
    std::string what;
    std::string line;
    std::string error;  // how the error message begins
  } cases[] = {
      {"deep", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" +
                   std::string(deep, '[') + std::string(deep, ']') + "}}",
       "Parse error: arrays and objects nested deeper than 512 levels"},
      {"NUL then junk", std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0' + "junk",
       "Parse error: a NUL byte at byte 41"},
      {"flat", flat, "Parse error: it would take more than "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServerRun run = run_server({}, c.line + "\n" + line_of(request("after", "ping")));
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[0]["error"]["code"], mcp::kParseError) << run.messages[0];
    EXPECT_EQ(run.messages[0]["error"]["message"].get<std::string>().rfind(c.error, 0), 0u)
        << run.messages[0];
    EXPECT_EQ(run.messages[1], Json::parse(R"({"jsonrpc":"2.0","id":"after","result":{}})"));
  }
}

TEST_F(McpCommandTest, InputEndingMidMessageOrMidCallEndsTheServerCleanly) {
  const struct {
    std::string input;
    std::optional<int> code;  // the one answer's error code (0: a result), none: no answer
  } cases[] = {
      {"", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"method":"pi)", mcp::kParseError},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 0},
      {line_of(call(7, "list")), 0},
  };
  for (const auto& c : cases) {
    const ServerRun run = run_server({}, c.input);
    EXPECT_EQ(run.status, 0) << c.input;
    ASSERT_EQ(run.messages.size(), c.code ? 1u : 0u) << c.input;
    if (!c.code) continue;
    if (*c.code == 0) {
      EXPECT_EQ(run.messages[0]["id"], 7) << run.messages[0];
      EXPECT_TRUE(run.messages[0].contains("result"));
    } else {
      EXPECT_EQ(run.messages[0]["error"]["code"], *c.code);
    }
  }
}

TEST_F(McpCommandTest, InitializeAnswersTheClientsVersionWhenSupportedElseTheLatest) {
  const struct {
    const char* asked;
    std::string answered;
  } cases[] = {
      {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"},
      {"1999-01-01", mcp::kProtocolVersions.front()},
  };
  for (const auto& c : cases) {
    const Json params = {{"protocolVersion", c.asked},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "test"}, {"version", "1"}}}};
    const ServerRun run = run_server({}, line_of(request(0, "initialize", params)));
    ASSERT_EQ(run.messages.size(), 1u) << c.asked;
    const Json& result = run.messages[0]["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered);
    EXPECT_EQ(result["serverInfo"]["name"], "vrel");
    EXPECT_TRUE(result["serverInfo"]["version"].is_string());
    EXPECT_NE(result["serverInfo"]["version"], "");
    EXPECT_TRUE(result["capabilities"]["tools"].is_object());
  }
}

TEST_F(McpCommandTest, ToolsGiveTheSameRecordsAsTheSubcommands) {
  const std::string own_pid = std::to_string(current_process_id());
  make_perch(vrelery, "alice", info_text("live", own_pid), true);
  make_perch(vrelery, "bob", info_text("listener", own_pid), false);  // not running
  const std::string body = "line one\nline \"two\" \xC3\xA9";
  std::string input;
  for (const auto& message : {
           request("list-tools", "tools/list"),
           call("send", "send", {{"target", "bob"}, {"body", body}}),
           call("nobody", "send", {{"target", "nobody"}, {"body", "hi"}}),
           call("whoami", "whoami"),
           call("inbox", "inbox", {{"peek", true}}),
           call("doctor", "doctor", {{"fix", false}}),
       }) {
    input += line_of(message);
  }
  const ServerRun first = run_server({"--id", "alice"}, input);
  // The list runs after the send has stored the message.
  const ServerRun second = run_server({"--id", "alice"}, line_of(call("list", "list")));
  ASSERT_EQ(first.status, 0) << first.err;

  const Json* tools = answer_to(first, "list-tools");
  ASSERT_NE(tools, nullptr);
  std::vector<std::string> names;
  for (const auto& tool : (*tools)["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool;
    EXPECT_GT(tool["description"].get<std::string>().size(), 40u) << tool;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"send", "ring", "inbox", "list", "whoami", "join",
                                             "leave", "doctor", "broadcast"}));

  const std::map<std::string, std::string> expected = {
      {"send", R"({"target":"bob","status":"queued","queued":true})"},
      {"nobody", R"({"target":"nobody","status":"no_perch","queued":false})"},
      {"whoami", R"({"vrel_id":"alice","is_live":true})"},
      {"inbox", R"({"id":"alice","messages":[]})"},
      {"list",
       R"({"online":[{"id":"alice","pending":0,"state":"live","online":true,"is_live":true}],)"
       R"("offline":[{"id":"bob","pending":1,"state":"listener","online":false,"is_live":false}]})"},
  };
  for (const auto& [id, text] : expected) {
    const Json* answer = answer_to(id == "list" ? second : first, id);
    ASSERT_NE(answer, nullptr) << id;
    const Json& result = (*answer)["result"];
    EXPECT_EQ(result["isError"], false) << result;
    EXPECT_EQ(result["content"][0]["text"], text);
    EXPECT_EQ(result["structuredContent"], Json::parse(text));
  }
  EXPECT_EQ(count_rows(vrelery / "bob" / "spool.db",
                       "SELECT COUNT(*) FROM messages WHERE from_id = 'alice' AND body = 'line one\n"
                       "line \"two\" \xC3\xA9' AND delivered = 0"),
            1);

  const Json* doctor = answer_to(first, "doctor");
  ASSERT_NE(doctor, nullptr);
  const Json& report = (*doctor)["result"]["structuredContent"];
  EXPECT_EQ(report["checks"][0]["name"], "zut layout") << report;
  EXPECT_EQ(report["checks"].size(), report["pass_count"].get<std::size_t>() +
                                         report["warn_count"].get<std::size_t>() +
                                         report["fail_count"].get<std::size_t>());
}

TEST_F(McpCommandTest, TheIdentityIsTheIdOptionElseVrelAndToolsNeedingOneFailWithout) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> vrel;
    std::optional<std::string> whoami;  // the vrel_id; none: the tool error
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{}, "", std::nullopt},
      {{}, "carol", "carol"},
      {{"--id", "dave"}, "carol", "dave"},
      {{"--id", "a/b"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set_env("VREL", c.vrel);
    const ServerRun run =
        run_server(c.args, line_of(call(1, "whoami")) +
                               line_of(call(2, "send", {{"target", "x"}, {"body", "hi"}})) +
                               line_of(call(3, "list")));
    const Json* whoami = answer_to(run, 1);
    const Json* send = answer_to(run, 2);
    const Json* list = answer_to(run, 3);
    ASSERT_TRUE(whoami && send && list);
    EXPECT_EQ((*list)["result"]["isError"], false);
    if (c.whoami) {
      EXPECT_EQ((*whoami)["result"]["structuredContent"]["vrel_id"], *c.whoami);
      EXPECT_EQ((*send)["result"]["isError"], false);
    } else {
      EXPECT_EQ((*whoami)["result"]["isError"], true) << *whoami;
      EXPECT_EQ((*send)["result"]["isError"], true) << *send;
      const std::string text = (*send)["result"]["content"][0]["text"];
      EXPECT_TRUE(text.starts_with("no agent identity") || text.starts_with("not a valid agent"))
          << text;
    }
  }
}

}  // namespace
