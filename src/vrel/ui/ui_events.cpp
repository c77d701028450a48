#include "vrel/ui/ui_events.hpp"

#include <algorithm>

#include "common/base/layout_names.hpp"
#include "common/platform/process.hpp"
#include "vrel/log.hpp"
#include "vrel/ui/ui_state.hpp"

namespace vrel::ui {
namespace {

// After a notification, further ones of the same burst (a message's commit, its marker, the
// reader's journal files) are let in before the home is read.
constexpr std::chrono::milliseconds kSettle{50};

std::string frame(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// What tells that messages changed: each spool's last id (a new message) and pending count (a
// delivery).
std::vector<std::pair<std::int64_t, std::int64_t>> message_marks(
    const std::vector<AgentView>& agents) {
  std::vector<std::pair<std::int64_t, std::int64_t>> marks;
  for (const auto& agent : agents) marks.emplace_back(agent.last_id, agent.pending);
  return marks;
}

}  // namespace

UiEvents::UiEvents(std::filesystem::path vrelery, std::size_t max_streams)
    : vrelery_(std::move(vrelery)), max_streams_(max_streams) {}

UiEvents::~UiEvents() { stop(); }

Status UiEvents::start() {
  auto names = spool_change_names();
  names.emplace_back(kReadyMarker);
  names.emplace_back(kInfoFile);
  auto watch = DirTreeWatch::open(vrelery_, std::move(names));
  if (!watch) return std::unexpected(watch.error());
  watch_ = std::move(*watch);
  // Read once here, after the watch is set: nothing that changes from now on is missed.
  agents_frame_ = frame("agents", agents_json(agent_views(vrelery_)));
  follower_ = std::thread([this] { follow(); });
  return {};
}

void UiEvents::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& stream : streams_) stream->ended = true;
  }
  changed_.notify_all();
  if (watch_) watch_->wake();
  if (follower_.joinable()) follower_.join();
}

void UiEvents::follow() {
  auto agents = agent_views(vrelery_);
  auto marks = message_marks(agents);
  for (;;) {
    auto woke = watch_->wait(kRecheckInterval);
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    if (!woke) {
      sleep_for(kRecheckInterval);  // the watch failed: look now and then instead
    } else if (*woke == WatchWake::Changed) {
      (void)watch_->wait(kSettle);
    }
    agents = agent_views(vrelery_);
    std::string agents_frame = frame("agents", agents_json(agents));
    auto now_marks = message_marks(agents);
    bool agents_changed = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      agents_changed = agents_frame != agents_frame_;
      if (agents_changed) agents_frame_ = agents_frame;
    }
    if (agents_changed) publish(agents_frame);
    if (now_marks != marks) publish(frame("messages", "{}"));
    marks = std::move(now_marks);
  }
}

void UiEvents::publish(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
      if (stream->frames.size() >= kMaxQueuedFrames) {
        stream->ended = true;
      } else {
        stream->frames.push_back(text);
      }
    }
  }
  changed_.notify_all();
}

std::shared_ptr<EventStream> UiEvents::open_stream() {
  std::lock_guard lock(mutex_);
  if (stopped_ || streams_.size() >= max_streams_) return nullptr;
  auto stream = std::make_shared<EventStream>();
  stream->frames.push_back(agents_frame_);
  streams_.push_back(stream);
  return stream;
}

std::optional<std::string> UiEvents::next(const std::shared_ptr<EventStream>& stream,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stream->ended || !stream->frames.empty(); });
  if (stream->ended) return std::nullopt;
  std::string frames;
  for (auto& text : stream->frames) frames += text;
  stream->frames.clear();
  return frames;
}

void UiEvents::close_stream(const std::shared_ptr<EventStream>& stream) {
  std::lock_guard lock(mutex_);
  stream->ended = true;
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

}  // namespace vrel::ui
