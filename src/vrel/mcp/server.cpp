#include "vrel/mcp/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/text/quote.hpp"
#include "vrel/mcp/calls.hpp"
#include "vrel/mcp/line_reader.hpp"
#include "vrel/mcp/message.hpp"
#include "vrel/mcp/output.hpp"
#include "vrel/mcp/reader_role.hpp"

namespace vrel::mcp {
namespace {

std::string tool_names(const std::vector<Tool>& tools) {
  std::string names;
  for (const auto& tool : tools) names += (names.empty() ? "" : ", ") + tool.name;
  return names;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

class Server {
 public:
  Server(std::istream& in, std::ostream& out, std::ostream& log, const ServerSetup& setup)
      : in_(in),
        setup_(setup),
        output_(out, log, [this] { calls_.abandon(setup_.output_gone); }),
        calls_(output_, setup.identity),
        role_([this] { return start_reader(); }) {}

  // Reads and handles lines on this thread until the input ends, the output is gone, or another
  // thread took over the reading while this one ran a call.
  void read() {
    std::string line;
    for (;;) {
      if (output_.gone()) return end_reading();
      const LineRead read = read_line(in_, line, kMaxLineBytes);
      if (read == LineRead::End) return end_reading();
      if (read == LineRead::TooLong) {
        line_too_long();
      } else if (!is_blank(line) && !handle_line(line)) {
        return;  // taken over
      }
    }
  }

  // Waits until the reading has ended, asks every call to stop and returns when all have ended.
  ServeEnd finish() {
    {
      std::unique_lock lock(reading_mutex_);
      reading_over_cv_.wait(lock, [this] { return reading_over_; });
    }
    role_.stop();
    calls_.finish();
    std::list<Reader> readers;
    {
      std::lock_guard lock(reading_mutex_);
      readers.splice(readers.end(), readers_);
    }
    readers.clear();  // joins each: the calls they run have been asked to stop
    return output_.gone() ? ServeEnd::OutputGone : ServeEnd::InputEnded;
  }

 private:
  void end_reading() {
    calls_.stop_all();
    std::lock_guard lock(reading_mutex_);
    reading_over_ = true;
    reading_over_cv_.notify_all();
  }

  // On the monitor's thread: the reading goes on on a new thread (false when none could be
  // started). Threads that stopped reading and have ended are joined here, so that none lingers.
  bool start_reader() {
    std::lock_guard lock(reading_mutex_);
    readers_.remove_if([](const Reader& reader) { return reader.ended; });
    Reader& reader = readers_.emplace_back();
    try {
      reader.thread = std::jthread([this, &reader] {
        read();
        std::lock_guard ended(reading_mutex_);
        reader.ended = true;
      });
    } catch (const std::system_error& e) {
      readers_.pop_back();
      output_.note(std::string("cannot start a reading thread: ") + e.what());
      return false;
    }
    return true;
  }

  // False when another thread took over the reading while this one ran a call.
  bool handle_line(std::string_view text) {
    Line line = parse_line(text);
    if (!line.batch) return handle(line.messages.front(), Reply(output_));
    if (!allows_batches(version_)) {
      answer_error(nullptr, kInvalidRequest,
                   "Invalid Request: protocol version " + version_in_force() + " has no batches",
                   Reply(output_));
      return true;
    }
    const auto batch = std::make_shared<BatchAnswers>(output_);
    for (const auto& message : line.messages) handle(message, Reply(output_, batch));
    batch->seal();
    return true;
  }

  void line_too_long() {
    output_.note("dropped an input line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    answer_error(nullptr, kParseError,
                 "Parse error: message longer than " + std::to_string(kMaxLineBytes) + " bytes",
                 Reply(output_));
  }

  std::string version_in_force() const {
    return version_.empty() ? kProtocolVersions.front() : version_;
  }

  // Every reply is sent or dropped exactly once, here or by the call it is handed to. False
  // when another thread took over the reading while this one ran a call.
  bool handle(const Message& message, const Reply& reply) {
    switch (message.kind) {
      case MessageKind::Request: return handle_request(message, reply);
      case MessageKind::Notification:
        handle_notification(message);
        reply.drop();
        return true;
      case MessageKind::Response:  // we send no requests: nothing awaits it
        reply.drop();
        return true;
      case MessageKind::Invalid:
        answer_error(message.id, message.error_code, message.error_text, reply);
        return true;
    }
    return true;
  }

  // An error whose id could not be read has an answer only where the version allows one without
  // an id; elsewhere it goes to the log.
  void answer_error(const Json& id, int code, const std::string& text, const Reply& reply) {
    if (id.is_null() && !allows_error_without_id(version_)) {
      output_.note("not answered (protocol version " + version_in_force() +
                   " has no error answer without a request id): " + text);
      return reply.drop();
    }
    reply.send(error_message(id, code, text));
  }

  bool handle_request(const Message& m, const Reply& reply) {
    if (!m.params.is_null() && !m.params.is_object()) {
      reply.send(error_message(m.id, kInvalidParams, "Invalid params: params must be an object"));
      return true;
    }
    static const Json no_params = Json::object();
    const Json& params = m.params.is_object() ? m.params : no_params;
    if (m.method == "tools/call") return call_tool(m.id, params, reply);
    if (m.method == "initialize") {
      initialize(m.id, params, reply);
    } else if (m.method == "ping") {
      reply.send(result_message(m.id, Json::object()));
    } else if (m.method == "tools/list") {
      list_tools(m.id, params, reply);
    } else {
      reply.send(error_message(m.id, kMethodNotFound,
                               "Method not found: " + quote_for_message(m.method)));
    }
    return true;
  }

  void handle_notification(const Message& m) {
    if (m.method != "notifications/cancelled" || !m.params.is_object()) return;
    const auto request = m.params.find("requestId");
    if (request == m.params.end()) return;
    calls_.cancel(*request);
  }

  void initialize(const Json& id, const Json& params, const Reply& reply) {
    if (reply.in_batch()) {
      return reply.send(error_message(id, kInvalidRequest,
                                      "Invalid Request: initialize must not be part of a batch"));
    }
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string()) {
      return reply.send(error_message(id, kInvalidParams,
                                      "Invalid params: \"protocolVersion\" must be a string"));
    }
    const bool supported = std::ranges::find(kProtocolVersions, asked->get<std::string>()) !=
                           kProtocolVersions.end();
    version_ = supported ? asked->get<std::string>() : kProtocolVersions.front();
    Json tools = Json::object();
    tools["listChanged"] = false;
    Json capabilities = Json::object();
    capabilities["tools"] = std::move(tools);
    Json info = Json::object();
    info["name"] = setup_.name;
    info["version"] = setup_.version;
    Json result = Json::object();
    result["protocolVersion"] = version_;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    if (!setup_.instructions.empty()) result["instructions"] = setup_.instructions;
    reply.send(result_message(id, std::move(result)));
  }

  // The list comes whole, in one page: no cursor was ever handed out, so none is valid.
  void list_tools(const Json& id, const Json& params, const Reply& reply) {
    if (const auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_null()) {
      const std::string shown =
          cursor->is_string() ? quote_for_message(cursor->get<std::string>()) : "of that type";
      return reply.send(error_message(
          id, kInvalidParams,
          "Invalid params: no cursor " + shown + " was handed out (the tool list has one page)"));
    }
    const bool output_schemas = has_output_schemas(version_);
    Json tools = Json::array();
    for (const auto& tool : setup_.tools) {
      Json entry = Json::object();
      entry["name"] = tool.name;
      entry["description"] = tool.description;
      entry["inputSchema"] = tool.input_schema;
      if (output_schemas && !tool.output_schema.is_null()) {
        entry["outputSchema"] = tool.output_schema;
      }
      tools.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["tools"] = std::move(tools);
    reply.send(result_message(id, std::move(result)));
  }

  // A call that waits on purpose, or one in a batch, runs on a worker; any other runs on this
  // thread (see reader_role.hpp). False when another thread took over the reading meanwhile.
  bool call_tool(const Json& id, const Json& params, const Reply& reply) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      reply.send(error_message(id, kInvalidParams, "Invalid params: \"name\" must be a string"));
      return true;
    }
    Json arguments = Json::object();
    if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
      if (!given->is_object()) {
        reply.send(error_message(id, kInvalidParams,
                                 "Invalid params: \"arguments\" must be an object"));
        return true;
      }
      arguments = *given;
    }
    const auto tool = std::ranges::find(setup_.tools, name->get<std::string>(), &Tool::name);
    if (tool == setup_.tools.end()) {
      reply.send(error_message(
          id, kInvalidParams,
          "Invalid params: unknown tool " + quote_for_message(name->get<std::string>()) +
              "; the tools are: " + tool_names(setup_.tools)));
      return true;
    }
    // Arguments that do not fit the tool are an error the model can read and correct.
    if (auto checked = check_arguments(tool->input_schema, arguments); !checked) {
      reply.send(result_message(id, tool_error(tool->name + ": " + checked.error().message)));
      return true;
    }
    if (reply.in_batch() || (tool->waits && tool->waits(arguments)) || !calls_.may_run_here()) {
      calls_.submit(id, *tool, std::move(arguments), reply);
      return true;
    }
    const auto ticket = role_.call_started();
    calls_.run_here(id, *tool, std::move(arguments), reply);
    return role_.call_ended(ticket);
  }

  std::istream& in_;
  const ServerSetup& setup_;
  Output output_;
  Calls calls_;
  std::string version_;  // settled by initialize; empty before; read and written by the reader
  std::mutex reading_mutex_;  // readers_ and reading_over_
  std::condition_variable reading_over_cv_;
  bool reading_over_ = false;
  struct Reader {
    bool ended = false;  // it no longer reads, and is about to end
    std::jthread thread;  // last: joined before the rest goes
  };
  std::list<Reader> readers_;  // threads that took over the reading
  ReaderRole role_;  // last: its monitor starts readers, so it stops first
};

}  // namespace

ServeEnd serve(std::istream& in, std::ostream& out, std::ostream& log, const ServerSetup& setup) {
  Server server(in, out, log, setup);
  server.read();
  return server.finish();
}

}  // namespace vrel::mcp
