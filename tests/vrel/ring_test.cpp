// Ringing through the vrel command: a message out, the target's answer back, with real processes
// on both ends and, where the agents listen, real sockets in between.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/text/lines.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

class RingTest : public HomeTest {
 protected:
  RingTest() { set_env("VREL", std::nullopt); }

  // Makes the agent present and running: its recorded process is this test.
  void join_running(const std::string& id) {
    const CommandRun run =
        vrel_command({"join", id, "--pid", std::to_string(current_process_id())});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // Starts `vrel listen ID` and waits (at most 20 s) until it is registered. The listener is
  // ended with the returned child.
  Child start_listener(const std::string& id) {
    Child listener = start_vrel_command({"listen", id});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!registry_lookup(id, vrelery)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "vrel listen " << id << " did not register within 20 s";
        break;
      }
      sleep_for(std::chrono::milliseconds(10));
    }
    return listener;
  }

  // The bodies of the agent's pending messages, oldest first, as "sender: body".
  std::vector<std::string> pending(const std::string& id) {
    std::vector<std::string> out;
    const auto messages = spool_peek(id, vrelery);
    EXPECT_TRUE(messages) << messages.error().message;
    if (messages) {
      for (const auto& m : *messages) out.push_back(m.from + ": " + m.body);
    }
    return out;
  }

  fs::path vrelery = home.vrelery();
};

// Bob answers with a helper process; the ring gets that answer and nothing else: messages that
// were waiting for alice before (one of them from bob) and one from carol that arrives during
// the wait all stay pending. Once over the spools alone, once with both agents listening, so
// that the message and the reply each cross a real socket.
TEST_F(RingTest, GetsTheAnswerOfTheTargetAndLeavesOtherMailAlone) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "both listen" : "spools only");
    TempHome fresh;  // a home of its own for each pass
    vrelery = fresh.vrelery();
    join_running("alice");
    join_running("bob");
    Child alice_listener;
    Child bob_listener;
    if (listening) {
      alice_listener = start_listener("alice");
      bob_listener = start_listener("bob");
    }
    ASSERT_TRUE(spool_enqueue("alice", "bob", "an older note", vrelery));
    ASSERT_TRUE(spool_enqueue("alice", "dave", "unrelated", vrelery));

    Child answerer = start_test_child(
        {"await-mail", "bob", "enqueue", "alice", "carol", "1", "answer", "bob", "re: "});
    set_env("VREL", "alice");  // the sender, as $VREL gives it; the body from standard input
    const CommandRun ring =
        vrel_command({"ring", "--timeout", "60", "bob", "-"}, "line one\nline \"two\"\n");
    set_env("VREL", std::nullopt);
    auto answered = answerer.wait();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->exit_code, 0) << answered->err;

    EXPECT_EQ(ring.status, 0) << ring.err;
    EXPECT_EQ(ring.err, "");
    EXPECT_EQ(ring.out,
              "{\"target\":\"bob\",\"status\":\"sent_and_replied\","
              "\"reply\":\"re: line one\\nline \\\"two\\\"\"}\n");
    EXPECT_EQ(pending("alice"), (std::vector<std::string>{"bob: an older note", "dave: unrelated",
                                                          "carol: carol:0"}));
    EXPECT_EQ(pending("bob"), std::vector<std::string>{});
  }
}

// Nobody answers: the documented error, exit 1, the message waiting for bob, and alice's mail
// untouched, bob's earlier message to her included.
TEST_F(RingTest, NoAnswerWithinTheTimeoutIsAnErrorAfterDelivery) {
  join_running("alice");
  join_running("bob");
  ASSERT_TRUE(spool_enqueue("alice", "bob", "an older note", vrelery));
  for (const auto& [timeout, shown] : {std::pair{"0.25", "0.25"}, std::pair{"1", "1"}}) {
    const CommandRun ring = vrel_command({"ring", "bob", "are you there?", "--from", "alice",
                                          "--timeout", timeout});
    EXPECT_EQ(ring.status, 1);
    EXPECT_EQ(ring.out, "");
    EXPECT_EQ(ring.err, std::string("vrel: no reply from bob within ") + shown +
                            " s (the message was delivered)\n");
  }
  EXPECT_EQ(pending("bob"),
            (std::vector<std::string>{"alice: are you there?", "alice: are you there?"}));
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"bob: an older note"});
}

// The target stops while the ring waits (its process ends, or it leaves): the ring says so at
// once instead of waiting out its time-out, and whether the message still waits for the target.
TEST_F(RingTest, ATargetThatStopsBeforeReplyingIsReportedAtOnce) {
  enum class Stop { ProcessEnds, Leaves };
  const struct {
    const char* what;
    Stop stop;
    bool read_first;  // the target took the message before it stopped
    const char* said;
  } cases[] = {
      {"dies unread", Stop::ProcessEnds, false, "(the message was queued)"},
      {"dies after reading", Stop::ProcessEnds, true, "(the message was delivered)"},
      {"leaves", Stop::Leaves, false, "(the message was queued)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome fresh;
    vrelery = fresh.vrelery();
    join_running("alice");
    // bob's only recorded process is a child of this test (no parent pid), so that it can end.
    Child bob_process = start_test_child({"sleep", "120000"});
    make_perch(vrelery, "bob", info_text("listener", std::to_string(bob_process.id())), true);

    Child ring = start_vrel_command({"ring", "--from", "alice", "--timeout", "60", "bob", "hi"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pending("bob").empty() && std::chrono::steady_clock::now() < deadline) {
      sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pending("bob"), std::vector<std::string>{"alice: hi"});
    if (c.read_first) {
      ASSERT_TRUE(spool_take("bob", vrelery));
    }
    if (c.stop == Stop::ProcessEnds) {
      bob_process.terminate();
      (void)bob_process.wait();
      bob_process.release();
      ASSERT_TRUE(reads_dead_soon(bob_process.id()));
    } else {
      ASSERT_EQ(vrel_command({"leave", "bob"}).status, 0);
    }
    const auto stopped = std::chrono::steady_clock::now();

    const auto run = ring.wait();
    ring.release();
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(run->err, std::string("vrel: bob stopped before replying ") + c.said + "\n");
  }
}

// The rings that do not wait: they give send's answer, with no reply, whether or not the sender
// could receive one; and a ring to a running target from a sender without a perch sends nothing.
TEST_F(RingTest, OutcomesThatDoNotWaitAndRefusals) {
  join_running("bob");
  ASSERT_EQ(vrel_command({"join", "offline"}).status, 0);
  ASSERT_EQ(vrel_command({"leave", "offline"}).status, 0);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"ring", "ghost", "hello", "--from", "nobody"}, 0,
       "{\"target\":\"ghost\",\"status\":\"no_perch\",\"reply\":null}\n", ""},
      {{"ring", "bob", " \t ", "--from", "nobody"}, 0,
       "{\"target\":\"bob\",\"status\":\"empty_message\",\"reply\":null}\n", ""},
      {{"ring", "offline", "see you later", "--from", "nobody"}, 0,
       "{\"target\":\"offline\",\"status\":\"queued\",\"reply\":null}\n", ""},
      {{"ring", "bob", "hello", "--from", "nobody"}, 1, "",
       "vrel: ring needs a perch for nobody to receive the reply: run vrel join\n"},
      {{"ring", "bob", "hello"}, 1, "",
       "vrel: ring needs a sender with a perch to receive the reply\n"},
      {{"ring", "bob", "hello", "--from", "bob"}, 1, "",
       "vrel: ring cannot wait for a reply from bob itself\n"},
      {{"ring", "bob"}, 2, "", nullptr},
      {{"ring", "bob", "hello", "--timeout", "-1"}, 2, "", nullptr},
      {{"ring", "bob", "-x", "--from", "alice"}, 2, "", nullptr},
  };
  for (const auto& c : cases) {
    const CommandRun run = vrel_command(c.args);
    SCOPED_TRACE(join(c.args, " "));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    if (c.err) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_EQ(run.err.rfind("vrel: ", 0), 0u) << run.err;
    }
  }
  EXPECT_EQ(pending("offline"), std::vector<std::string>{"nobody: see you later"});
  EXPECT_EQ(pending("bob"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(vrelery / "ghost"));
  EXPECT_FALSE(fs::exists(vrelery / "nobody"));
}

TEST_F(RingTest, HelpTellsTheOutcomeAndExitStatus) {
  const CommandRun help = vrel_command({"ring", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part :
       {"--timeout", "sent_and_replied", "queued", "vrel send SENDER", "Exit 0"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
  }
}

}  // namespace
