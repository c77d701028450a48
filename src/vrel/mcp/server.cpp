#include "vrel/mcp/server.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vrel/mcp/line_reader.hpp"

namespace vrel::mcp {

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

namespace {

// What the reading thread and a call's thread share about one call.
struct CallState {
  bool cancelled = false;  // the client cancelled it: its answer is not written
  bool done = false;       // its function has returned
};

struct RunningCall {
  std::shared_ptr<CallState> state;
  std::jthread thread;
};

Json tool_error(std::string_view text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::string(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = true;
  return result;
}

// The outcome record both as structured content and as its text, for clients of either kind.
Json tool_result(const Result<std::string>& outcome) {
  if (!outcome) return tool_error(outcome.error().message);
  Json record;
  try {
    record = Json::parse(*outcome);
  } catch (const Json::exception& e) {
    return tool_error(std::string("the outcome could not be read back: ") + e.what());
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = *outcome;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["structuredContent"] = std::move(record);
  result["isError"] = false;
  return result;
}

std::string tool_names(const std::vector<Tool>& tools) {
  std::string names;
  for (const auto& tool : tools) names += (names.empty() ? "" : ", ") + tool.name;
  return names;
}

class Server {
 public:
  Server(std::ostream& out, std::ostream& log, const ServerSetup& setup)
      : out_(out), log_(log), setup_(setup) {}

  void handle_line(std::string_view line) {
    reap_finished_calls();
    const Message message = parse_message(line);
    switch (message.kind) {
      case MessageKind::Request: return handle_request(message);
      case MessageKind::Notification: return handle_notification(message);
      case MessageKind::Response: return;  // we send no requests, so no answer is awaited
      case MessageKind::Invalid:
        return send(error_message(message.id, message.error_code, message.error_text));
    }
  }

  void line_too_long() {
    note("dropped an input line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    send(error_message(nullptr, kParseError,
                       "Parse error: message longer than " + std::to_string(kMaxLineBytes) +
                           " bytes"));
  }

  // Asks every running call to stop and waits for all of them; their answers are written.
  void finish() {
    std::vector<RunningCall> running;
    {
      std::lock_guard lock(calls_mutex_);
      for (auto& [key, call] : calls_) {
        call.thread.request_stop();
        running.push_back(std::move(call));
      }
      calls_.clear();
    }
    running.clear();  // joins each thread
  }

 private:
  void send(const Json& message) {
    const std::string line = message_line(message);
    std::lock_guard lock(out_mutex_);
    out_ << line << '\n' << std::flush;
  }

  void note(std::string_view text) {
    std::lock_guard lock(out_mutex_);
    log_ << "vrel mcp: " << text << '\n' << std::flush;
  }

  void handle_request(const Message& m) {
    if (!m.params.is_null() && !m.params.is_object()) {
      return send(error_message(m.id, kInvalidParams, "Invalid params: params must be an object"));
    }
    static const Json no_params = Json::object();
    const Json& params = m.params.is_object() ? m.params : no_params;
    if (m.method == "initialize") return initialize(m.id, params);
    if (m.method == "ping") return send(result_message(m.id, Json::object()));
    if (m.method == "tools/list") return list_tools(m.id);
    if (m.method == "tools/call") return call_tool(m.id, params);
    send(error_message(m.id, kMethodNotFound, "Method not found: " + m.method));
  }

  void handle_notification(const Message& m) {
    if (m.method != "notifications/cancelled" || !m.params.is_object()) return;
    const auto request = m.params.find("requestId");
    if (request == m.params.end()) return;
    std::lock_guard lock(calls_mutex_);
    const auto call = calls_.find(request->dump());
    if (call == calls_.end() || call->second.state->done) return;
    call->second.state->cancelled = true;
    call->second.thread.request_stop();
  }

  void initialize(const Json& id, const Json& params) {
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string()) {
      return send(error_message(id, kInvalidParams,
                                "Invalid params: \"protocolVersion\" must be a string"));
    }
    const bool supported = std::ranges::find(kProtocolVersions, asked->get<std::string>()) !=
                           kProtocolVersions.end();
    Json tools = Json::object();
    tools["listChanged"] = false;
    Json capabilities = Json::object();
    capabilities["tools"] = std::move(tools);
    Json info = Json::object();
    info["name"] = setup_.name;
    info["version"] = setup_.version;
    Json result = Json::object();
    result["protocolVersion"] = supported ? asked->get<std::string>() : kProtocolVersions.front();
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    if (!setup_.instructions.empty()) result["instructions"] = setup_.instructions;
    send(result_message(id, std::move(result)));
  }

  void list_tools(const Json& id) {
    Json tools = Json::array();
    for (const auto& tool : setup_.tools) {
      Json entry = Json::object();
      entry["name"] = tool.name;
      entry["description"] = tool.description;
      entry["inputSchema"] = tool.input_schema;
      tools.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["tools"] = std::move(tools);
    send(result_message(id, std::move(result)));
  }

  void call_tool(const Json& id, const Json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      return send(error_message(id, kInvalidParams, "Invalid params: \"name\" must be a string"));
    }
    Json arguments = Json::object();
    if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
      if (!given->is_object()) {
        return send(error_message(id, kInvalidParams,
                                  "Invalid params: \"arguments\" must be an object"));
      }
      arguments = *given;
    }
    const auto tool = std::ranges::find(setup_.tools, name->get<std::string>(), &Tool::name);
    if (tool == setup_.tools.end()) {
      return send(result_message(id, tool_error("unknown tool \"" + name->get<std::string>() +
                                                "\"; the tools are: " + tool_names(setup_.tools))));
    }
    if (auto checked = check_arguments(tool->input_schema, arguments); !checked) {
      return send(result_message(id, tool_error(tool->name + ": " + checked.error().message)));
    }
    start_call(id, *tool, std::move(arguments));
  }

  void start_call(const Json& id, const Tool& tool, Json arguments) {
    std::lock_guard lock(calls_mutex_);
    const std::string key = id.dump();
    if (calls_.contains(key)) {
      return send(error_message(id, kInvalidRequest,
                                "Invalid Request: id " + key + " belongs to a call still running"));
    }
    if (calls_.size() >= kMaxRunningCalls) {
      return send(error_message(id, kInternalError, "too many tool calls running at once"));
    }
    auto state = std::make_shared<CallState>();
    try {
      std::jthread thread([this, state, id, &tool, arguments = std::move(arguments)](
                              std::stop_token stop) { run_call(*state, id, tool, arguments, stop); });
      calls_.emplace(key, RunningCall{std::move(state), std::move(thread)});
    } catch (const std::system_error& e) {
      send(error_message(id, kInternalError, std::string("cannot start the call: ") + e.what()));
    }
  }

  // On the call's own thread.
  void run_call(CallState& state, const Json& id, const Tool& tool, const Json& arguments,
                std::stop_token stop) {
    Result<std::string> outcome = make_error("no outcome");
    std::function<void()> give_back;
    try {
      outcome = tool.run(ToolCall{arguments, setup_.identity, std::move(stop), &give_back});
    } catch (const std::exception& e) {
      outcome = make_error(e.what());
    } catch (...) {
      outcome = make_error("unexpected failure");
    }
    const Json result = tool_result(outcome);
    bool answer = false;
    {
      std::lock_guard lock(calls_mutex_);
      state.done = true;
      answer = !state.cancelled;
    }
    if (answer) {
      send(result_message(id, result));
    } else if (give_back) {
      try {
        give_back();
      } catch (const std::exception& e) {
        note(std::string("a cancelled call could not give back what it took: ") + e.what());
      }
    }
  }

  // Joins the threads of calls that have returned, so that only running calls stay.
  void reap_finished_calls() {
    std::vector<RunningCall> finished;
    {
      std::lock_guard lock(calls_mutex_);
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.state->done) {
          finished.push_back(std::move(it->second));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::ostream& out_;
  std::ostream& log_;
  const ServerSetup& setup_;
  std::mutex out_mutex_;    // one message at a time on `out_` and on `log_`
  std::mutex calls_mutex_;  // `calls_` and every CallState
  std::map<std::string, RunningCall> calls_;  // running calls by the JSON text of their id
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

void serve(std::istream& in, std::ostream& out, std::ostream& log, const ServerSetup& setup) {
  Server server(out, log, setup);
  std::string line;
  for (;;) {
    const LineRead read = read_line(in, line, kMaxLineBytes);
    if (read == LineRead::End) break;
    if (read == LineRead::TooLong) {
      server.line_too_long();
    } else if (!is_blank(line)) {
      server.handle_line(line);
    }
  }
  server.finish();
}

}  // namespace vrel::mcp
