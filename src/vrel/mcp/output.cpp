#include "vrel/mcp/output.hpp"

#include <exception>
#include <string>
#include <utility>

namespace vrel::mcp {

Output::Output(std::ostream& out, std::ostream& log, std::function<void()> gone)
    : out_(out), log_(log), on_gone_(std::move(gone)) {}

bool Output::write_line(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    out_ << line << '\n' << std::flush;
    if (out_) return true;
    gone_ = true;
    log_ << "vrel mcp: cannot write to standard output; the server ends, and what the calls "
            "left unanswered took is pending again\n"
         << std::flush;
  }
  if (on_gone_) on_gone_();
  return false;
}

bool Output::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void Output::note(std::string_view text) {
  std::lock_guard lock(mutex_);
  log_ << "vrel mcp: " << text << '\n' << std::flush;
}

void Output::give_back(const GiveBack& give_back) {
  if (!give_back) return;
  try {
    give_back();
  } catch (const std::exception& e) {
    note(std::string("a call could not give back what it took: ") + e.what());
  }
}

void BatchAnswers::expect() {
  std::lock_guard lock(mutex_);
  ++expected_;
}

void BatchAnswers::add(std::string answer, GiveBack give_back) {
  std::unique_lock lock(mutex_);
  answers_.push_back(std::move(answer));
  if (give_back) give_backs_.push_back(std::move(give_back));
  --expected_;
  finish_if_complete(lock);
}

void BatchAnswers::drop() {
  std::unique_lock lock(mutex_);
  --expected_;
  finish_if_complete(lock);
}

void BatchAnswers::seal() {
  std::unique_lock lock(mutex_);
  sealed_ = true;
  finish_if_complete(lock);
}

void BatchAnswers::finish_if_complete(std::unique_lock<std::mutex>& lock) {
  if (!sealed_ || expected_ != 0 || answers_.empty()) return;
  std::string line = "[";
  for (const auto& answer : answers_) line += (line.size() == 1 ? "" : ",") + answer;
  line += ']';
  answers_.clear();
  std::vector<GiveBack> give_backs = std::exchange(give_backs_, {});
  lock.unlock();
  if (output_.write_line(line)) return;
  for (const auto& give_back : give_backs) output_.give_back(give_back);
}

Reply::Reply(Output& output, std::shared_ptr<BatchAnswers> batch)
    : output_(&output), batch_(std::move(batch)) {
  if (batch_) batch_->expect();
}

void Reply::send_line(std::string answer, GiveBack give_back) const {
  if (batch_) return batch_->add(std::move(answer), std::move(give_back));
  if (!output_->write_line(answer)) output_->give_back(give_back);
}

void Reply::drop() const {
  if (batch_) batch_->drop();
}

}  // namespace vrel::mcp
