// The HTTP server of the person's page, on 127.0.0.1 only.
//
// Every request must carry the token (?token=...) and a Host header naming exactly the address
// served (127.0.0.1:PORT), so that a page of another site, even one whose name is made to point
// at 127.0.0.1 (DNS rebinding), can neither read nor send anything. A message is sent only by a
// POST of JSON that also carries the page's own Origin. A refused request gets a short text with
// its HTTP status and changes nothing:
//   403 wrong Host, missing or wrong token, missing or foreign Origin on a POST
//   405 a method other than GET or POST       411 a body without Content-Length
//   413 a body over the limit                 415 a POST that is not JSON
//   503 all event streams taken               400 a malformed request or send request
//
// Paths (all with ?token=...):
//   GET  /  /app.js  /app.css       the page
//   GET  /api/agents                [{"id","state","online","pending"}...]
//   GET  /api/messages?agent=&grep=&limit=   the most recent messages (as vrel log writes them)
//   GET  /api/events                server-sent events (see ui_events.hpp)
//   POST /api/send  {"to":ID | "all":true, "from":SENDER, "body":TEXT}  the outcome of vrel send
//        or vrel send --all
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vrel/error.hpp"

namespace vrel::ui {

struct UiServerOptions {
  std::filesystem::path vrelery;
  std::uint16_t port = 0;  // 0: a free one
  std::string token;
  std::size_t max_streams = 8;             // open event streams at once
  std::size_t max_body_bytes = 1 << 20;    // largest request body
  std::chrono::seconds keep_alive_interval{15};  // a comment line on an idle event stream
};

class UiServer {
 public:
  // Binds 127.0.0.1 on the port and serves on threads of its own. The error says why the port
  // could not be had or the home not be watched.
  static Result<std::unique_ptr<UiServer>> start(const UiServerOptions& options);
  ~UiServer();

  std::uint16_t port() const;
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;
  // Ends the event streams, stops taking requests and waits for the ones being served.
  void stop();

  struct Impl;

 private:
  explicit UiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new random token: 32 bytes as 64 lower-case hexadecimal digits.
Result<std::string> new_token();

}  // namespace vrel::ui
