// The live updates of the person's page: one thread follows the home with the file-notification
// machinery (no polling) and tells every open event stream what changed, as server-sent events:
//   event: agents    data: the agents as JSON (sent first on every stream, then on each change)
//   event: messages  data: {} (a message was queued or delivered: the page fetches them again)
// The number of streams is bounded, and so is what waits unread in each: a stream whose reader
// falls that far behind is ended, and its page reconnects and fetches everything afresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vrel/error.hpp"
#include "common/platform/dir_tree_watch.hpp"

namespace vrel::ui {

// One open event stream: the frames queued for it.
struct EventStream {
  std::deque<std::string> frames;
  bool ended = false;
};

class UiEvents {
 public:
  UiEvents(std::filesystem::path vrelery, std::size_t max_streams);
  ~UiEvents();
  UiEvents(const UiEvents&) = delete;
  UiEvents& operator=(const UiEvents&) = delete;

  // Sets the watch on the vrelery directory and starts following it. The error is the system's.
  Status start();
  // Ends every stream and the following thread; later streams are refused.
  void stop();

  // A new stream with the current agents queued; none when the bound is reached or after stop.
  std::shared_ptr<EventStream> open_stream();
  // Waits up to `timeout` for frames: them joined, "" when none came, none when the stream has
  // ended (stop, or its reader fell behind).
  std::optional<std::string> next(const std::shared_ptr<EventStream>& stream,
                                  std::chrono::milliseconds timeout);
  // Forgets the stream; its place is free again.
  void close_stream(const std::shared_ptr<EventStream>& stream);

  // How many frames may wait unread in one stream.
  static constexpr std::size_t kMaxQueuedFrames = 64;
  // How often the home is looked at again while no notification comes (a safety net, and the
  // way a process that died without a word shows as offline).
  static constexpr std::chrono::milliseconds kRecheckInterval{5000};

 private:
  void follow();
  void publish(const std::string& frame);

  std::filesystem::path vrelery_;
  std::size_t max_streams_;
  std::optional<DirTreeWatch> watch_;
  std::thread follower_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  std::string agents_frame_;
  bool stopped_ = false;
};

}  // namespace vrel::ui
