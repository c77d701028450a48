// The MCP server in process, fed line by line while it runs, and the messages a test sends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vrel/mcp/message.hpp"
#include "vrel/mcp/server.hpp"
#include "vrel/mcp/tool.hpp"

namespace vrel::mcp::test {

// How long a test waits for an answer before it fails.
inline constexpr std::chrono::seconds kDeadline{30};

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

// Standard output of the server: complete lines, parsed, that the test can wait for. It can be
// made to fail every write from a point on, as a pipe whose reader went away does.
class OutputLines : public std::streambuf {
 public:
  // Waits until a message with this id has been written; fails the test after the deadline.
  Json wait_for(const Json& id) {
    return wait_until([&](const Json& message) {
      return message.is_object() && message.contains("id") && message["id"] == id;
    }, "no answer to id " + id.dump());
  }

  // Waits until at least `count` messages have been written.
  void wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(ready_.wait_for(lock, kDeadline, [&] { return messages_.size() >= count; }))
        << messages_.size() << " of " << count << " messages";
  }

  // Waits until a batch answer (an array) has been written.
  Json wait_for_batch() {
    return wait_until([](const Json& message) { return message.is_array(); }, "no batch answer");
  }

  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // From now on every write fails.
  void fail() {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    if (failing_) return traits_type::eof();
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
  template <class Match>
  Json wait_until(Match match, const std::string& failure) {
    std::unique_lock lock(mutex_);
    Json found;
    const bool seen = ready_.wait_for(lock, kDeadline, [&] {
      for (const auto& message : messages_) {
        if (match(message)) {
          found = message;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << failure;
    return found;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::string line_;
  std::vector<Json> messages_;
  bool failing_ = false;
};

inline Json request(const Json& id, const std::string& method, Json params = Json::object()) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

inline Json call(const Json& id, const std::string& tool, Json arguments = Json::object()) {
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = std::move(arguments);
  return request(id, "tools/call", std::move(params));
}

inline Json cancel(const Json& id) {
  Json params = Json::object();
  params["requestId"] = id;
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = "notifications/cancelled";
  m["params"] = std::move(params);
  return m;
}

inline Json initialize(const Json& id, const std::string& version) {
  Json params = Json::object();
  params["protocolVersion"] = version;
  params["capabilities"] = Json::object();
  params["clientInfo"] = {{"name", "test"}, {"version", "1"}};
  return request(id, "initialize", std::move(params));
}

// A server running on its own thread over the two pipes, speaking for `identity`, ended by
// closing its input. `output_gone` is handed to the server as it is.
class RunningServer {
 public:
  explicit RunningServer(std::vector<Tool> tools,
                         std::optional<std::string> identity = std::nullopt,
                         std::function<void()> output_gone = nullptr) {
    setup_.name = "test";
    setup_.version = "0";
    setup_.tools = std::move(tools);
    setup_.identity = std::move(identity);
    setup_.output_gone = std::move(output_gone);
    thread_ = std::jthread([this] {
      std::istream in(&input);
      std::ostream out(&output);
      const ServeEnd end = serve(in, out, log_, setup_);
      std::lock_guard lock(mutex_);
      end_ = end;
    });
  }
  ~RunningServer() { stop(); }

  // Closes the input and waits until `serve` has returned; gives how it ended.
  ServeEnd stop() {
    input.close();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return end_;
  }

  // What the server wrote to its log; once stopped.
  std::string log() {
    std::lock_guard lock(mutex_);
    return log_.str();
  }

  InputPipe input;
  OutputLines output;

 private:
  ServerSetup setup_;
  std::mutex mutex_;
  std::ostringstream log_;
  ServeEnd end_ = ServeEnd::InputEnded;
  std::jthread thread_;
};

}  // namespace vrel::mcp::test
