// Where the server's answers go: one message per line on its output, and the answers to a batch,
// collected until the last is in and then written as one array.
//
// An answer may carry what gives back what its call took (messages marked read): when the answer
// cannot be written, that runs, so nothing taken is lost with it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <vector>

#include "vrel/mcp/message.hpp"

namespace vrel::mcp {

// Makes what a call took pending again; may be empty; may throw (the failure is logged).
using GiveBack = std::function<void()>;

// The output (protocol messages only) and the log (diagnostics), each written one line at a
// time from any thread.
class Output {
 public:
  // `gone` runs once, on the thread whose write failed first, after that write.
  Output(std::ostream& out, std::ostream& log, std::function<void()> gone);

  // Writes the message as one line and flushes it. False when it could not be written (a reader
  // that went away, a full disk): from then on the output counts as gone and nothing more is
  // written.
  bool write(const Json& message) { return write_line(message_line(message)); }
  // The same for a message already written as one line of JSON text.
  bool write_line(std::string_view line);

  bool gone() const;

  // One line on the log: "vrel mcp: TEXT".
  void note(std::string_view text);

  // Runs a give-back, logging its failure.
  void give_back(const GiveBack& give_back);

 private:
  std::ostream& out_;
  std::ostream& log_;
  std::function<void()> on_gone_;
  mutable std::mutex mutex_;  // one line at a time on `out_` and on `log_`; `gone_`
  bool gone_ = false;
};

// The answers to one batch: written as one array once every request in it has been answered or
// has dropped out (a cancelled call gets no answer). Nothing is written when no answer came.
class BatchAnswers {
 public:
  explicit BatchAnswers(Output& output) : output_(output) {}

  // One more answer to wait for.
  void expect();
  // The answer as one line of JSON text.
  void add(std::string answer, GiveBack give_back);
  // An expected answer that will not come.
  void drop();
  // Every message of the batch has been looked at: no more expect().
  void seal();

 private:
  // Writes the array once complete; on a failed write runs every give-back.
  void finish_if_complete(std::unique_lock<std::mutex>& lock);

  Output& output_;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::vector<GiveBack> give_backs_;
  std::size_t expected_ = 0;
  bool sealed_ = false;
};

// Where the answer to one message goes: a line of its own, or into its batch. Each reply is
// sent or dropped exactly once (copies included), so that a batch knows when it is complete.
class Reply {
 public:
  // For a batch, one more answer is expected of it.
  explicit Reply(Output& output, std::shared_ptr<BatchAnswers> batch = nullptr);

  bool in_batch() const { return batch_ != nullptr; }

  // Sends the answer; when it cannot be written (now or, for a batch, when the batch is), the
  // give-back runs.
  void send(const Json& answer, GiveBack give_back = {}) const {
    send_line(message_line(answer), std::move(give_back));
  }
  // The same for an answer already written as one line of JSON text.
  void send_line(std::string answer, GiveBack give_back = {}) const;
  // No answer will be sent (a notification, a cancelled call).
  void drop() const;

 private:
  Output* output_;
  std::shared_ptr<BatchAnswers> batch_;
};

}  // namespace vrel::mcp
