#include "vrel/ui/ui_server.hpp"

#include <charconv>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "vrel/outcomes.hpp"
#include "common/platform/secure_random.hpp"
#include "vrel/broadcast.hpp"
#include "vrel/send.hpp"
#include "vrel/ui/ui_events.hpp"
#include "vrel/ui/ui_page.hpp"
#include "vrel/ui/ui_state.hpp"

namespace vrel::ui {
namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view kLoopback = "127.0.0.1";
// Threads serving requests: room for every event stream and as many plain requests besides.
constexpr std::size_t kExtraWorkers = 8;
constexpr std::size_t kDefaultRecent = 500;
constexpr std::size_t kMostRecent = 5000;
// What the page may load and where it may connect: only its own origin, no inline script.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Compares in time independent of where the texts differ, so the token cannot be guessed piece
// by piece from response times.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

void protect(Response& res) {
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void answer_text(Response& res, int status, const std::string& text) {
  protect(res);
  res.status = status;
  res.set_content("vrel ui: " + text + "\n", "text/plain; charset=utf-8");
}

void answer_json(Response& res, int status, const std::string& json) {
  protect(res);
  res.status = status;
  res.set_content(json, "application/json; charset=utf-8");
}

void answer_error(Response& res, int status, const std::string& message) {
  nlohmann::json error;
  error["error"] = message;
  answer_json(res, status, error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::size_t> parse_size(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> text_field(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

struct UiServer::Impl {
  explicit Impl(const UiServerOptions& given)
      : options(given), events(given.vrelery, given.max_streams) {}

  // Why a request is refused, checked before its body is read; nothing when it may go on.
  std::optional<std::pair<int, std::string>> refusal(const Request& req) const {
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
      return std::pair(403, "refused: the Host header must be " + host);
    }
    if (req.get_param_value_count("token") != 1 ||
        !same_secret(req.get_param_value("token"), options.token)) {
      return std::pair(403, std::string("refused: missing or wrong token; use the address vrel ui "
                                        "printed"));
    }
    if (req.method == "GET") return std::nullopt;
    if (req.method != "POST") return std::pair(405, std::string("only GET and POST are served"));
    if (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin) {
      return std::pair(403, "refused: a message must be sent from the page itself (Origin " +
                                origin + ")");
    }
    const std::string type = req.get_header_value("Content-Type");
    if (type != "application/json" && !type.starts_with("application/json;")) {
      return std::pair(415, std::string("the request must be JSON (application/json)"));
    }
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
      return std::pair(411, std::string("a request body needs a Content-Length"));
    }
    const auto length = parse_size(req.get_header_value("Content-Length"));
    if (!length) return std::pair(400, std::string("malformed Content-Length"));
    if (*length > options.max_body_bytes) {
      return std::pair(413, "the request body is larger than " +
                                std::to_string(options.max_body_bytes) + " bytes");
    }
    return std::nullopt;
  }

  void serve_messages(const Request& req, Response& res) {
    HistoryFilter filter;
    if (const auto agent = req.get_param_value("agent"); !agent.empty()) filter.agent = agent;
    if (const auto text = req.get_param_value("grep"); !text.empty()) filter.text = text;
    std::size_t limit = kDefaultRecent;
    if (req.has_param("limit")) {
      const auto asked = parse_size(req.get_param_value("limit"));
      if (!asked || *asked == 0) return answer_error(res, 400, "limit must be a positive number");
      limit = std::min(*asked, kMostRecent);
    }
    auto json = recent_messages_json(options.vrelery, filter, limit);
    if (!json) return answer_error(res, 500, json.error().message);
    answer_json(res, 200, *json);
  }

  void serve_events(Response& res) {
    auto stream = events.open_stream();
    if (!stream) return answer_text(res, 503, "too many event streams are open");
    protect(res);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
          const auto frames = events.next(stream, options.keep_alive_interval);
          if (!frames) {
            sink.done();
            return true;
          }
          // A comment line on an idle stream: finds a reader that went away.
          const std::string text = frames->empty() ? std::string(": idle\n\n") : *frames;
          return sink.write(text.data(), text.size());
        },
        [this, stream](bool) { events.close_stream(stream); });
  }

  void serve_send(const Request& req, Response& res) {
    const nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      return answer_error(res, 400, "the request is not a JSON object");
    }
    const auto body = text_field(request, "body");
    if (!body) return answer_error(res, 400, "body must be a text");
    std::string sender = "human";
    if (request.contains("from")) {
      const auto from = text_field(request, "from");
      if (!from) return answer_error(res, 400, "from must be a text");
      sender = *from;
    }
    const auto all = request.find("all");
    if (all != request.end() && !all->is_boolean()) {
      return answer_error(res, 400, "all must be true or false");
    }
    Result<std::string> outcome = make_error("");
    if (all != request.end() && all->get<bool>()) {
      const auto sent = broadcast_result(sender, *body);
      outcome = sent ? to_json(*sent) : Result<std::string>(std::unexpected(sent.error()));
    } else {
      const auto target = text_field(request, "to");
      if (!target || target->empty()) return answer_error(res, 400, "name a target (to) or all");
      const auto sent = send_result(*target, sender, *body);
      outcome = sent ? to_json(*sent) : Result<std::string>(std::unexpected(sent.error()));
    }
    if (!outcome) return answer_error(res, 400, outcome.error().message);
    answer_json(res, 200, *outcome);
  }

  // Runs a handler; an exception (a fatal error of the home, say) becomes a 500 with its text.
  template <class Handler>
  httplib::Server::Handler guarded(Handler handler) {
    return [handler](const Request& req, Response& res) {
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        answer_error(res, 500, e.what());
      }
    };
  }

  void route() {
    server.new_task_queue = [workers = options.max_streams + kExtraWorkers] {
      return new httplib::ThreadPool(workers);
    };
    // One request per connection: a refused request's unread body can never be taken for the
    // next request, and no idle connection holds a worker.
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(std::chrono::seconds(5));
    server.set_write_timeout(std::chrono::seconds(5));
    server.set_payload_max_length(options.max_body_bytes);
    server.set_pre_routing_handler([this](const Request& req, Response& res) {
      if (const auto refused = refusal(req)) {
        answer_text(res, refused->first, refused->second);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const Request&, Response& res) {
      if (res.body.empty()) {
        answer_text(res, res.status, res.status == 404 ? "no such page" : "request refused");
      }
    });
    server.Get("/", guarded([this](const Request&, Response& res) {
      protect(res);
      res.set_content(page_html(options.token), "text/html; charset=utf-8");
    }));
    server.Get("/app.js", guarded([](const Request&, Response& res) {
      protect(res);
      res.set_content(std::string(page_script()), "text/javascript; charset=utf-8");
    }));
    server.Get("/app.css", guarded([](const Request&, Response& res) {
      protect(res);
      res.set_content(std::string(page_css()), "text/css; charset=utf-8");
    }));
    server.Get("/api/agents", guarded([this](const Request&, Response& res) {
      answer_json(res, 200, agents_json(agent_views(options.vrelery)));
    }));
    server.Get("/api/messages",
               guarded([this](const Request& req, Response& res) { serve_messages(req, res); }));
    server.Get("/api/events", guarded([this](const Request&, Response& res) { serve_events(res); }));
    server.Post("/api/send",
                guarded([this](const Request& req, Response& res) { serve_send(req, res); }));
  }

  UiServerOptions options;
  httplib::Server server;
  UiEvents events;
  std::thread thread;
  std::uint16_t port = 0;
  std::string host;    // the one Host header accepted: 127.0.0.1:PORT
  std::string origin;  // the page's own origin: http://127.0.0.1:PORT
  bool stopped = false;
};

Result<std::unique_ptr<UiServer>> UiServer::start(const UiServerOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  impl->route();
  const std::string loopback(kLoopback);
  const int bound = options.port == 0
                        ? impl->server.bind_to_any_port(loopback)
                        : (impl->server.bind_to_port(loopback, options.port) ? options.port : -1);
  if (bound <= 0 || bound > 65535) {
    return make_error("cannot listen on " + loopback + ":" + std::to_string(options.port) +
                      " (is the port taken?)");
  }
  impl->port = static_cast<std::uint16_t>(bound);
  impl->host = loopback + ":" + std::to_string(bound);
  impl->origin = "http://" + impl->host;
  if (auto watching = impl->events.start(); !watching) return std::unexpected(watching.error());
  Impl* serving = impl.get();
  impl->thread = std::thread([serving] { serving->server.listen_after_bind(); });
  // Serving has begun once the server says it runs; only then can stop() end it.
  for (int waited = 0; !impl->server.is_running() && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<UiServer>(new UiServer(std::move(impl)));
}

UiServer::UiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UiServer::~UiServer() { stop(); }

std::uint16_t UiServer::port() const { return impl_->port; }

std::string UiServer::url() const { return impl_->origin + "/?token=" + impl_->options.token; }

void UiServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The streams first: each holds a worker that the server's stop waits for.
  impl_->events.stop();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::string> new_token() {
  auto bytes = secure_random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const char byte : *bytes) {
    const auto value = static_cast<unsigned char>(byte);
    token += kHex[value >> 4];
    token += kHex[value & 0x0F];
  }
  return token;
}

}  // namespace vrel::ui
