// `vrel mcp` as a client starts it: whatever arrives on standard input, standard output carries
// well-formed protocol messages only, and the tools give the operations' outcome records.
#include <gtest/gtest.h>

#include <algorithm>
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

// One finished run of the server. The tests put their whole input together first, let the server
// read it to its end and then look at the answers, so nothing here talks to a running server. The
// status stays -1 when the child could not be started or waited for.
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
  // Nothing stops the server from outside; it is expected to end by itself when its input is used
  // up.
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
    // The last line must end in a line feed too, because a client reading line by line would not
    // see a message without one.
    if (end == std::string::npos) {
      ADD_FAILURE() << "output does not end in a line feed: " << output->out.substr(start);
      break;
    }
    const std::string line = output->out.substr(start, end - start);
    try {
      run.messages.push_back(Json::parse(line));
    } catch (const Json::exception& e) {
      // A line that does not parse fails the test but is left out of `messages`, so the counts
      // checked by the callers no longer include it.
      ADD_FAILURE() << "not a JSON line on standard output: " << line;
    }
    start = end + 1;
  }
  return run;
}

// dump() without an indent writes no line breaks and escapes those inside strings, so one message
// is always one input line.
std::string line_of(const Json& message) { return message.dump() + "\n"; }

// The id is any JSON value: the tests use numbers and strings, and an answer must bring back the
// same one.
Json request(const Json& id, const std::string& method, Json params = Json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json call(const Json& id, const std::string& tool, Json arguments = Json::object()) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

// Finds an answer by its id and not by its place, as calls may be answered in another order than
// they were sent. The pointer leads into `run` and is good only as long as that is; it is null
// when there is no such answer. An array answering a batch has no "id" member and is passed over.
const Json* answer_to(const ServerRun& run, const Json& id) {
  for (const auto& m : run.messages) {
    if (m.contains("id") && m["id"] == id) return &m;
  }
  return nullptr;
}

// Where `value` does not match `schema`, in the part of JSON Schema the output schemas use (type,
// enum, minimum, properties, required, additionalProperties, items); empty when it matches.
std::string schema_mismatch(const Json& schema, const Json& value, const std::string& where) {
  // Looking up a tool that announced no schema in the map gives null, which is reported here and
  // not taken as a match.
  if (!schema.is_object()) return where + ": no schema";
  if (const auto type = schema.find("type"); type != schema.end()) {
    // A type name that is not in this list, "number" for instance, matches nothing, so a schema
    // that begins to use it shows up as a mismatch until it is added here.
    const auto is = [&](const std::string& name) {
      if (name == "object") return value.is_object();
      if (name == "array") return value.is_array();
      if (name == "string") return value.is_string();
      if (name == "boolean") return value.is_boolean();
      if (name == "integer") return value.is_number_integer();
      if (name == "null") return value.is_null();
      return false;
    };
    bool any = false;
    // "type" may be one name or a list of names. A single "string" is wrapped as ["string"], and
    // one fitting name is enough: ["string", "null"] accepts null.
    for (const auto& name : type->is_array() ? *type : Json::array({*type})) any = any || is(name);
    if (!any) return where + ": not of type " + type->dump();
  }
  if (const auto choices = schema.find("enum");
      choices != schema.end() && std::ranges::find(*choices, value) == choices->end()) {
    return where + ": " + value.dump() + " not in " + choices->dump();
  }
  // The bound itself is allowed, so a minimum of 0 accepts 0 and refuses -1. Values that are not
  // numbers are left to the type check.
  if (const auto minimum = schema.find("minimum");
      minimum != schema.end() && value.is_number() && value < *minimum) {
    return where + ": below the minimum";
  }
  if (value.is_object()) {
    const Json properties = schema.value("properties", Json::object());
    // A missing "required" counts as an empty list, so nothing is demanded then.
    for (const auto& name : schema.value("required", Json::array())) {
      if (!value.contains(name.get<std::string>())) return where + ": no " + name.dump();
    }
    for (const auto& [name, item] : value.items()) {
      if (!properties.contains(name)) {
        // An unknown property is an error only where the schema says false outright; otherwise it
        // is passed over, as there is no schema to hold it against.
        if (schema.value("additionalProperties", true) == false) return where + ": extra " + name;
        continue;
      }
      // The path grows with each level, so a mismatch deep inside reads like "list.online[0].id:
      // ..." and the first one found ends the search.
      if (auto found = schema_mismatch(properties[name], item, where + "." + name); !found.empty()) {
        return found;
      }
    }
  }
  if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The one "items" schema holds for each element, and an empty array always fits.
      const auto found = schema_mismatch(schema["items"], value[i], where + "[" + std::to_string(i) + "]");
      if (!found.empty()) return found;
    }
  }
  return {};
}

class McpCommandTest : public HomeTest {
 protected:
  // Without this, a VREL inherited from the shell would give the server an identity and change
  // what the tools answer.
  McpCommandTest() { set_env("VREL", std::nullopt); }
  fs::path vrelery = home.vrelery();
};

// Without an initialize, the newest version's rules apply: an error whose id could not be read is
// answered without an "id", and a line holds no batch.
TEST_F(McpCommandTest, EveryInputLineGetsAWellFormedAnswerOrNoneAsTheProtocolSays) {
  // A default Json is null. In the table it means an answer without an "id", which is not the same
  // as std::nullopt, where no answer may come at all.
  const Json no_id;
  // The lines are sent as raw bytes, so they also cover what is no text at all: bytes that are not
  // UTF-8, half of a surrogate pair, a carriage return before the line feed and a line of blanks.
  // A message without an id is a notification and gets no answer even when its method is unknown
  // or its params are wrong.
  const struct {
    std::string line;
    std::optional<Json> id;  // the id of the answer (null: answered without one); none: no answer
    int code;                // the error code, 0 for a result
  } cases[] = {
      {"not json", no_id, mcp::kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", no_id, mcp::kParseError},
      {"\xff\xfe", no_id, mcp::kParseError},
      {R"("\ud800")", no_id, mcp::kParseError},
      {R"("text")", no_id, mcp::kInvalidRequest},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", no_id, mcp::kInvalidRequest},
      {"[]", no_id, mcp::kInvalidRequest},
      {"42", no_id, mcp::kInvalidRequest},
      {R"({"id":1,"method":"ping"})", 1, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", no_id, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", no_id, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 1, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1})", 1, mcp::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 1, mcp::kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping","params":[1]})", "s", mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", 1, mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", 1,
       mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list","arguments":[]}})",
       1, mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fly"}})", 1,
       mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"next"}})", 1,
       mcp::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":null}})", 1, 0},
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
    // The closing ping gives one message and the case itself at most one more, so an extra answer
    // to a notification would be noticed here.
    ASSERT_EQ(run.messages.size(), c.id ? 2u : 1u) << c.line;
    EXPECT_EQ(run.messages.back(), Json::parse(R"({"jsonrpc":"2.0","id":"after","result":{}})"));
    if (!c.id) continue;
    // Reached only if two messages were counted, so the front one belongs to the case and not to
    // the ping.
    const Json& answer = run.messages.front();
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    // The "id" member has to be absent; an "id" of null would fail.
    if (c.id->is_null()) {
      EXPECT_FALSE(answer.contains("id")) << c.line << " -> " << answer;
    } else {
      EXPECT_EQ(answer["id"], *c.id) << c.line;
    }
    if (c.code == 0) {
      EXPECT_TRUE(answer.contains("result")) << c.line << " -> " << answer;
    } else {
      EXPECT_EQ(answer["error"]["code"], c.code) << c.line << " -> " << answer;
      EXPECT_TRUE(answer["error"]["message"].is_string());
    }
  }
}

// What each protocol version allows: 2025-11-25 answers an error it cannot give an id without
// one; the older versions' schemas have no such answer, so it goes to standard error only. Only
// 2025-03-26 has batches: there a batch is answered as one array (an element without an id is
// logged); elsewhere it is one invalid request.
TEST_F(McpCommandTest, ErrorsWithoutAnIdAndBatchesFollowTheNegotiatedVersion) {
  // Four elements, of which two are to be answered: the ping and the call. The notification gets
  // nothing, and the 5 is no message, so its error has no id to go with.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":"b1","method":"ping"},)"
      R"({"jsonrpc":"2.0","id":"b2","method":"tools/call","params":{"name":"whoami"}},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},5])";
  const struct {
    const char* version;
    bool answers_without_id;
    bool batches;
  } cases[] = {
      {"2025-11-25", true, false},
      {"2025-06-18", false, false},
      {"2025-03-26", false, true},
      {"2024-11-05", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The id is 0 so that this answer can be sorted out below; the ids inside the batch are
    // strings of their own.
    const Json init = request(0, "initialize",
                              {{"protocolVersion", c.version},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    const ServerRun run = run_server(
        {"--id", "alice"},
        line_of(init) + "not json\n" + batch + "\n" + line_of(request("after", "ping")));
    EXPECT_EQ(run.status, 0);
    // Every answer but those to initialize and to the last ping, in the order written (a batch
    // waits for its slowest call, so it may come after that ping).
    std::vector<Json> between;
    for (const auto& message : run.messages) {
      // The object check comes first because the answer to a batch is an array, which has no id
      // and must be kept.
      const bool other = message.is_object() && message.contains("id") &&
                         (message["id"] == 0 || message["id"] == "after");
      if (!other) between.push_back(message);
    }
    EXPECT_NE(answer_to(run, "after"), nullptr);
    if (c.answers_without_id) {
      // One answer is for the line that is not JSON and one for the batch, which is refused as a
      // whole and not once for each element.
      ASSERT_EQ(between.size(), 2u) << run.err;
      for (const auto& answer : between) {
        EXPECT_FALSE(answer.contains("id")) << answer;
        EXPECT_TRUE(answer.contains("error")) << answer;
      }
      // Bytes are counted from 1: the "n" could still begin null, so the "o" at byte 2 is the
      // first that cannot be right.
      EXPECT_EQ(between[0]["error"]["message"], "Parse error: not valid JSON at byte 2");
      EXPECT_EQ(between[1]["error"]["message"],
                "Invalid Request: protocol version 2025-11-25 has no batches");
      // An error that was answered on standard output is not logged as well.
      EXPECT_EQ(run.err, "");
      continue;
    }
    // The client cannot be told in these versions, so the log has to give both the reason for the
    // silence and the error itself.
    EXPECT_NE(run.err.find("vrel mcp: not answered (protocol version " + std::string(c.version) +
                           " has no error answer without a request id): Parse error: not valid "
                           "JSON at byte 2\n"),
              std::string::npos)
        << run.err;
    if (!c.batches) {
      // With no batches and no answers without an id, standard output has nothing for either bad
      // line.
      EXPECT_TRUE(between.empty()) << between.front();
      EXPECT_NE(run.err.find("Invalid Request: protocol version " + std::string(c.version) +
                             " has no batches"),
                std::string::npos)
          << run.err;
      continue;
    }
    // The answers come together as one array on one line, not as a line for each.
    ASSERT_EQ(between.size(), 1u);
    ASSERT_TRUE(between[0].is_array()) << between[0];
    std::map<std::string, Json> by_id;
    // The answers are put in a map because their order within the array is not part of what is
    // checked. Two entries also show that the 5 and the notification added none with an id of
    // their own.
    for (const auto& answer : between[0]) by_id[answer["id"]] = answer;
    ASSERT_EQ(by_id.size(), 2u) << between[0];
    EXPECT_EQ(by_id["b1"]["result"], Json::object());
    // The identity comes from --id, so it reaches calls made inside a batch as well.
    EXPECT_EQ(by_id["b2"]["result"]["structuredContent"]["vrel_id"], "alice");
    EXPECT_NE(run.err.find("Invalid Request: a message must be a JSON object"), std::string::npos)
        << run.err;
  }
}

TEST_F(McpCommandTest, AHugeLineIsRefusedAndTheServerReadsOn) {
  // Ten bytes over the limit. The content is not JSON either, but it has the one purpose of being
  // too long.
  const std::string huge(mcp::kMaxLineBytes + 10, 'x');
  const ServerRun run = run_server({}, huge + "\n" + line_of(request(1, "ping")));
  EXPECT_EQ(run.status, 0);
  // Exactly two messages: the rest of the long line must be skipped up to its line feed, or it
  // would be taken for another line and answered with a second error.
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_FALSE(run.messages[0].contains("id"));
  EXPECT_EQ(run.messages[0]["error"]["code"], mcp::kParseError);
  EXPECT_EQ(run.messages[1]["id"], 1);
}

TEST_F(McpCommandTest, HostileLinesAreParseErrorsAndTheServerReadsOn) {
  // Far more levels than the 512 allowed; a parser that calls itself for each level could run out
  // of stack on such a line.
  const std::size_t deep = 100000;
  // A valid request that is small as text but large once parsed: about seven million numbers of
  // two bytes each. The expected error is about what parsing would take and not about the length
  // of the line.
  std::string flat = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[0)";
  flat.reserve(14 * 1024 * 1024);
  while (flat.size() < 14 * 1024 * 1024) flat += ",0";
  flat += "]}}";
  // The NUL is appended as a character because a string literal would be cut off at it. The ping
  // before it is 40 bytes long, which puts it at byte 41. That ping is valid by itself, so a
  // reader stopping at the NUL would wrongly answer it.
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
    // Only the beginning is compared, because the message for the flat case goes on with a limit
    // that is not repeated here.
    EXPECT_EQ(run.messages[0]["error"]["message"].get<std::string>().rfind(c.error, 0), 0u)
        << run.messages[0];
    EXPECT_EQ(run.messages[1], Json::parse(R"({"jsonrpc":"2.0","id":"after","result":{}})"));
  }
}

TEST_F(McpCommandTest, InputEndingMidMessageOrMidCallEndsTheServerCleanly) {
  // A last line without its line feed is still handled: cut off in the middle it is a parse error,
  // complete it is answered like any other. The last case ends the input right after a tool call,
  // whose result must still be written before the server exits.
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
    // An empty input gives no output at all, not even an error, and status 0.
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
  // A version the server does not know is answered with the first of its own list, and the client
  // then decides whether it can go on with that. It is not an error.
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
    // Each version gets a server of its own, so no case depends on what an earlier one agreed on.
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

// "outputSchema" exists from 2025-06-18 on; the older versions' tool entries have none.
TEST_F(McpCommandTest, ToolsAnnounceTheirOutputSchemasWhereTheVersionHasThem) {
  const struct {
    const char* version;
    bool schemas;
  } cases[] = {
      {"2025-11-25", true}, {"2025-06-18", true}, {"2025-03-26", false}, {"2024-11-05", false}};
  for (const auto& c : cases) {
    const Json init = request(0, "initialize",
                              {{"protocolVersion", c.version},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    // Both requests are written at once, without waiting for the answer to initialize, so the
    // version must already be in force when the next line is handled.
    const ServerRun run = run_server({}, line_of(init) + line_of(request(1, "tools/list")));
    const Json* listed = answer_to(run, 1);
    ASSERT_NE(listed, nullptr) << c.version;
    for (const auto& tool : (*listed)["result"]["tools"]) {
      // Compared in both directions: a schema missing from a new version fails, and so does one
      // sent to a version that does not know the member.
      EXPECT_EQ(tool.contains("outputSchema"), c.schemas) << c.version << " " << tool["name"];
    }
  }
}

TEST_F(McpCommandTest, ToolsGiveTheSameRecordsAsTheSubcommands) {
  // The test's own process is sure to be running while the server looks at the perches, so its pid
  // serves as that of a live agent.
  const std::string own_pid = std::to_string(current_process_id());
  make_perch(vrelery, "alice", info_text("live", own_pid), true);
  make_perch(vrelery, "bob", info_text("listener", own_pid), false);  // not running
  // A line feed, quotes and a two-byte character, to show that the body goes through JSON and into
  // the spool unchanged.
  const std::string body = "line one\nline \"two\" \xC3\xA9";
  std::string input;
  // The ids double as the keys of `expected` below. "nobody" is a second call of send, to a target
  // without a perch.
  for (const auto& message : {
           request("list-tools", "tools/list"),
           call("send", "send", {{"target", "bob"}, {"body", body}}),
           call("nobody", "send", {{"target", "nobody"}, {"body", "hi"}}),
           call("whoami", "whoami"),
           call("inbox", "inbox", {{"peek", true}}),
           call("doctor", "doctor", {{"fix", false}}),
           call("ack", "ack", {{"rows", {12345}}}),
           call("ring", "ring", {{"target", "nobody"}, {"body", "hi"}}),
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
  std::map<std::string, Json> output_schemas;
  for (const auto& tool : (*tools)["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool;
    EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool;
    EXPECT_GT(tool["description"].get<std::string>().size(), 40u) << tool;
    // Kept by tool name, so that the records below can be held against the schema that the same
    // server announced.
    output_schemas[tool["name"]] = tool["outputSchema"];
  }
  // The order is compared too, so a tool added, removed or moved must be changed here as well.
  EXPECT_EQ(names, (std::vector<std::string>{"send", "ring", "inbox", "ack", "list", "whoami",
                                             "join", "leave", "doctor", "broadcast"}));

  // These are the exact texts, with their order of members. A target without a perch is an outcome
  // like any other: status "no_perch" in a normal record, with isError false.
  const std::map<std::string, std::string> expected = {
      {"send", R"({"target":"bob","status":"queued","queued":true})"},
      {"nobody", R"({"target":"nobody","status":"no_perch","queued":false})"},
      {"whoami", R"({"vrel_id":"alice","is_live":true})"},
      {"inbox", R"({"id":"alice","messages":[]})"},
      {"ack", R"({"id":"alice","acked":[],"not_pending":[12345]})"},
      {"ring", R"({"target":"nobody","status":"no_perch","reply":null})"},
      {"list",
       R"({"online":[{"id":"alice","pending":0,"state":"live","online":true,"is_live":true}],)"
       R"("offline":[{"id":"bob","pending":1,"state":"listener","online":false,"is_live":false}]})"},
  };
  for (const auto& [id, text] : expected) {
    const Json* answer = answer_to(id == "list" ? second : first, id);
    ASSERT_NE(answer, nullptr) << id;
    const Json& result = (*answer)["result"];
    EXPECT_EQ(result["isError"], false) << result;
    // The text is compared byte for byte, the structured form as JSON, where the order of members
    // does not matter. Both must carry the same record.
    EXPECT_EQ(result["content"][0]["text"], text);
    EXPECT_EQ(result["structuredContent"], Json::parse(text));
    // Each record fits the schema its tool announces, so that clients can check it.
    const std::string tool = id == "nobody" ? "send" : id;
    EXPECT_EQ(schema_mismatch(output_schemas[tool], result["structuredContent"], tool), "");
  }
  // Reads the spool directly to show that the "queued" in the answer was true: one row with the
  // body unchanged, from alice and not yet delivered.
  EXPECT_EQ(count_rows(vrelery / "bob" / "spool.db",
                       "SELECT COUNT(*) FROM messages WHERE from_id = 'alice' AND body = 'line one\n"
                       "line \"two\" \xC3\xA9' AND delivered = 0"),
            1);

  const Json* doctor = answer_to(first, "doctor");
  ASSERT_NE(doctor, nullptr);
  // What the checks find depends on the machine, so the record is not compared whole, only its
  // shape and a few fixed points.
  const Json& report = (*doctor)["result"]["structuredContent"];
  EXPECT_EQ(schema_mismatch(output_schemas["doctor"], report, "doctor"), "");
  EXPECT_EQ(report["checks"][0]["name"], "zut layout") << report;
  // Each check must be counted under exactly one of pass, warn and fail, so the three add up to
  // the number of checks.
  EXPECT_EQ(report["checks"].size(), report["pass_count"].get<std::size_t>() +
                                         report["warn_count"].get<std::size_t>() +
                                         report["fail_count"].get<std::size_t>());
}

TEST_F(McpCommandTest, TheIdentityIsTheIdOptionElseVrelAndToolsNeedingOneFailWithout) {
  // An empty VREL counts as none, and --id wins over a VREL that is set. An id that is not valid
  // gives the tool error instead of being used.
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
    // Set in this process because the server started next inherits it.
    set_env("VREL", c.vrel);
    const ServerRun run =
        run_server(c.args, line_of(call(1, "whoami")) +
                               line_of(call(2, "send", {{"target", "x"}, {"body", "hi"}})) +
                               line_of(call(3, "list")));
    const Json* whoami = answer_to(run, 1);
    const Json* send = answer_to(run, 2);
    const Json* list = answer_to(run, 3);
    ASSERT_TRUE(whoami && send && list);
    // Listing needs no identity and must work in each case, including those where the other two
    // tools fail.
    EXPECT_EQ((*list)["result"]["isError"], false);
    if (c.whoami) {
      EXPECT_EQ((*whoami)["result"]["structuredContent"]["vrel_id"], *c.whoami);
      // There is no perch for x, but that is an outcome and not a tool error, so false here shows
      // that the identity was accepted.
      EXPECT_EQ((*send)["result"]["isError"], false);
    } else {
      EXPECT_EQ((*whoami)["result"]["isError"], true) << *whoami;
      EXPECT_EQ((*send)["result"]["isError"], true) << *send;
      const std::string text = (*send)["result"]["content"][0]["text"];
      // Two reasons are possible, no identity at all or one that is not valid, and the test
      // accepts either wording for each failing case.
      EXPECT_TRUE(text.starts_with("no agent identity") || text.starts_with("not a valid agent"))
          << text;
    }
  }
}

}  // namespace
