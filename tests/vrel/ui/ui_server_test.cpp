// The page server over real loopback sockets: what it refuses (and that a refusal changes
// nothing), the page and its API, sending from it, and bounded event streams that carry live
// changes and end when the server stops.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/listener.hpp"
#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/protocol/protocol.hpp"
#include "vrel/ui/ui_server.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using Clock = std::chrono::steady_clock;

// Starts a page server on a loopback port for each test and talks to it in raw HTTP text, so
// malformed requests can be sent as easily as good ones. UiServerTest prepares two agents, `alice`
// online and `bob` offline, and builds well-formed requests from which the refusal cases depart.
// Connection sends one request on construction and gathers the answer, which a test reads as a
// status, as a whole or up to an expected text. The constant is both the server's stream limit and
// the number of streams opened to reach it.
constexpr std::size_t kStreams = 3;

// One connection to the server: the request written at once, the answer read as it comes.
class Connection {
 public:
  // Fatal assertions do not work in a constructor, so a failed connection is recorded and the
  // object is left without an open stream. Connecting and writing get 5 seconds each.
  Connection(std::uint16_t port, const std::string& request) {
    auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
    auto stream = tcp_connect(*address, std::chrono::seconds(5));
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) return;
    stream_ = std::move(*stream);
    EXPECT_TRUE(tcp_write_all(stream_, request, Clock::now() + std::chrono::seconds(5)));
  }

  // Reads until `part` has arrived (true), the server closed (false) or 10 seconds passed.
  bool read_until(const std::string& part) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    // The search covers all that has been received since the start, so text that came with an
    // earlier read is found without touching the socket.
    while (received_.find(part) == std::string::npos) {
      auto got = tcp_read_some(stream_, buffer, deadline);
      if (!got || *got == 0) return false;
      received_.append(buffer, *got);
    }
    return true;
  }

  // Everything until the server closes the connection.
  const std::string& answer() {
    (void)read_until(std::string(1, '\0'));  // never sent: reads to the end
    return received_;
  }

  // Waits for the status line, then takes the three characters after the 9-character prefix:
  // `HTTP/1.1 403` gives 403. An answer shorter than 12 characters or with another prefix gives
  // -1.
  int status() {
    (void)read_until("\r\n");
    if (received_.rfind("HTTP/1.1 ", 0) != 0 || received_.size() < 12) return -1;
    return std::stoi(received_.substr(9, 3));
  }

 private:
  TcpStream stream_;
  // Grows and is never cleared, so status() and answer() can be called in either order and more
  // than once.
  std::string received_;
};

class UiServerTest : public HomeTest {
 protected:
  UiServerTest() {
    // Both recorded pids are this process and so alive; with the ready marker `alice` shows as
    // online, and without it `bob` shows as offline.
    make_perch(vrelery, "alice", info_text("live", std::to_string(current_process_id())), true);
    make_perch(vrelery, "bob", info_text("listener", std::to_string(current_process_id())), false);
    ui::UiServerOptions options;
    options.vrelery = vrelery;
    options.token = kToken;
    options.max_streams = kStreams;
    options.max_body_bytes = 4096;
    auto started = ui::UiServer::start(options);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    // On failure `server` stays null, and host() dereferences it, so each test first asserts that
    // it is set.
    if (started) server = std::move(*started);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // A request with the right Host header; `more` adds header lines, `body` a body.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& more = "", const std::string& body = "") const {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + more;
    // Without a body there is no Content-Length, which lets a case bring its own framing, as the
    // chunked one does.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  }

  std::string post_send(const std::string& json, const std::string& origin) const {
    return request("POST", "/api/send?token=" + std::string(kToken),
                   "Content-Type: application/json\r\nOrigin: " + origin + "\r\n", json);
  }

  std::string page_origin() const { return "http://" + host(); }

  // A missing database means that nothing has been stored yet, and counts as 0 without being
  // opened.
  std::int64_t bob_rows() {
    if (!fs::exists(vrelery / "bob" / "spool.db")) return 0;
    return count_rows(vrelery / "bob" / "spool.db", "SELECT COUNT(*) FROM messages");
  }

  static constexpr const char* kToken = "0123456789abcdef";
  fs::path vrelery = home.vrelery();
  // Declared last, so it is destroyed first, before the path and the base fixture with the home it
  // serves.
  std::unique_ptr<ui::UiServer> server;
};

TEST_F(UiServerTest, RefusesWhatLacksTheTokenTheHostOrTheOriginAndBadRequests) {
  ASSERT_TRUE(server);
  const std::string token = std::string("?token=") + kToken;
  const std::string port = std::to_string(server->port());
  const std::string big(5000, 'x');
  // The wrong token differs from the right one just in the case of its last letter, and a right
  // token followed by a second one is refused too. The sends without an Origin or as text/plain
  // are otherwise complete, so each shows one check working by itself.
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"no token", request("GET", "/api/agents"), 403},
      {"wrong token", request("GET", "/api/agents?token=0123456789abcdeF"), 403},
      {"two tokens", request("GET", "/api/agents" + token + "&token=x"), 403},
      {"page without token", request("GET", "/"), 403},
      {"foreign host",
       "GET /api/agents" + token + " HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", 403},
      {"no host", "GET /api/agents" + token + " HTTP/1.1\r\n\r\n", 403},
      {"send without origin",
       request("POST", "/api/send" + token, "Content-Type: application/json\r\n",
               R"({"to":"bob","body":"x"})"),
       403},
      {"send from a foreign origin", post_send(R"({"to":"bob","body":"x"})", "http://evil.example"),
       403},
      {"send as a form",
       request("POST", "/api/send" + token,
               "Content-Type: text/plain\r\nOrigin: " + page_origin() + "\r\n",
               R"({"to":"bob","body":"x"})"),
       415},
      {"send chunked",
       request("POST", "/api/send" + token,
               "Content-Type: application/json\r\nOrigin: " + page_origin() +
                   "\r\nTransfer-Encoding: chunked\r\n") +
           "5\r\nhello\r\n0\r\n\r\n",
       411},
      {"oversized body", post_send(R"({"to":"bob","body":")" + big + "\"}", page_origin()), 413},
      {"not json", post_send("{to:bob}", page_origin()), 400},
      {"no target", post_send(R"({"body":"x"})", page_origin()), 400},
      {"bad sender", post_send(R"({"to":"bob","from":"a/b","body":"x"})", page_origin()), 400},
      {"other method", request("PUT", "/api/send" + token), 405},
      {"unknown page", request("GET", "/secret" + token), 404},
      {"malformed", "THIS IS NOT HTTP\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Connection connection(server->port(), c.request);
    EXPECT_EQ(connection.status(), c.status) << c.what << "\n" << connection.answer();
    const std::string& answer = connection.answer();
    // A refusal may come as a line of text or as a JSON object, so either form of explanation will
    // do.
    EXPECT_TRUE(answer.find("vrel ui: ") != std::string::npos ||
                answer.find("{\"error\":") != std::string::npos)
        << c.what << ": a refusal says why\n" << answer;
  }
  EXPECT_EQ(bob_rows(), 0);  // nothing was sent
  // Still serving after all that.
  EXPECT_EQ(Connection(server->port(), request("GET", "/api/agents" + token)).status(), 200);
}

TEST_F(UiServerTest, ServesThePageAndItsApiAndSendsFromIt) {
  ASSERT_TRUE(server);
  const std::string token = std::string("?token=") + kToken;
  Connection page(server->port(), request("GET", "/" + token));
  EXPECT_EQ(page.status(), 200);
  const std::string html = page.answer();
  EXPECT_NE(html.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(html.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
            std::string::npos);
  // The page hands the token on in the script's address, so the request for the script carries it
  // as well.
  EXPECT_NE(html.find(std::string("/app.js?token=") + kToken), std::string::npos);
  for (const char* asset : {"/app.js", "/app.css"}) {
    EXPECT_EQ(Connection(server->port(), request("GET", asset + token)).status(), 200) << asset;
  }
  Connection agents(server->port(), request("GET", "/api/agents" + token));
  EXPECT_NE(agents.answer().find(
                R"([{"id":"alice","state":"live","online":true,"pending":0},)"
                R"({"id":"bob","state":"listener","online":false,"pending":0}])"),
            std::string::npos)
      << agents.answer();

  Connection sent(server->port(),
                  post_send(R"({"to":"bob","from":"person","body":"<script>hi</script>"})",
                            page_origin()));
  EXPECT_EQ(sent.status(), 200);
  EXPECT_NE(sent.answer().find(R"({"target":"bob","status":"queued","queued":true})"),
            std::string::npos);
  // There is no `from` here, so this message must be missing from the list for `person` below. The
  // broadcast reports a status per target: ready `alice` is sent, `bob` is queued.
  Connection all(server->port(), post_send(R"({"all":true,"body":"to everyone"})", page_origin()));
  EXPECT_NE(all.answer().find(R"({"status":"broadcast","targets":[)"
                              R"({"target":"alice","status":"sent","queued":false},)"
                              R"({"target":"bob","status":"queued","queued":true}]})"),
            std::string::npos)
      << all.answer();
  EXPECT_EQ(bob_rows(), 2);

  Connection messages(server->port(), request("GET", "/api/messages" + token + "&agent=person"));
  // The markup comes back as it was sent, as text inside JSON; the server does not rewrite it.
  EXPECT_NE(messages.answer().find(R"("to":"bob","from":"person","body":"<script>hi</script>")"),
            std::string::npos)
      << messages.answer();
  EXPECT_EQ(messages.answer().find("to everyone"), std::string::npos);
  EXPECT_EQ(Connection(server->port(), request("GET", "/api/messages" + token + "&limit=0"))
                .status(),
            400);
}

TEST_F(UiServerTest, EventStreamsAreBoundedCarryChangesAndEndWithTheServer) {
  ASSERT_TRUE(server);
  const std::string events = request("GET", std::string("/api/events?token=") + kToken);
  std::vector<std::unique_ptr<Connection>> streams;
  // Waiting for the first event before opening the next stream makes sure the server has admitted
  // it, so the limit of 3 is reached when the fourth request comes.
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Connection>(server->port(), events));
    ASSERT_TRUE(streams.back()->read_until("event: agents\ndata: [{\"id\":\"alice\"")) << i;
  }
  Connection refused(server->port(), events);
  EXPECT_EQ(refused.status(), 503);
  // Ordinary requests do not use up a stream slot, so they are still answered at the limit.
  EXPECT_EQ(Connection(server->port(), request("GET", std::string("/api/agents?token=") + kToken))
                .status(),
            200);

  // A message queued by another process reaches every stream, with the new pending count.
  ASSERT_EQ(vrel_command({"send", "--from", "alice", "bob", "live"}).status, 0);
  for (auto& stream : streams) {
    EXPECT_TRUE(stream->read_until("event: messages\n"));
    // `bob` began with 0 pending, so a 1 can only come from an update after the send.
    EXPECT_TRUE(stream->read_until("\"id\":\"bob\",\"state\":\"listener\",\"online\":false,\"pending\":1"));
  }

  // Stopping ends the open streams and returns promptly.
  auto stopped = std::async(std::launch::async, [this] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (auto& stream : streams) EXPECT_FALSE(stream->read_until("never sent"));
}

}  // namespace
