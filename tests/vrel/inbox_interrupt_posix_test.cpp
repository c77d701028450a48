// Ctrl-C during `vrel inbox --wait`: the command ends with its error and takes nothing.
// POSIX only: the interrupt is sent as SIGINT to a child this test started itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <signal.h>

#include "common/platform/process.hpp"
#include "common/spool/spool.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

// Whether the process has SIGINT blocked (it then takes Ctrl-C as a request), from the "SigBlk"
// mask in /proc/<pid>/status. Linux only; elsewhere the answer is always false.
bool interrupt_blocked(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ull << (SIGINT - 1))) != 0;
    }
  }
  return false;
}

class InboxInterruptTest : public HomeTest {};

TEST_F(InboxInterruptTest, CtrlCEndsTheWaitWithNothingTaken) {
  ASSERT_EQ(vrel_command({"join", "bob"}).status, 0);
  const fs::path vrelery = home.vrelery();
  Child reader = start_vrel_command({"inbox", "bob", "--wait", "120"});
  const std::uint32_t pid = reader.id();
  ASSERT_GT(pid, 0u);
  ASSERT_LE(pid, 0x7FFFFFFFu);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!interrupt_blocked(pid)) {
    if (std::chrono::steady_clock::now() > deadline) GTEST_SKIP() << "no /proc status to watch";
    sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(static_cast<pid_t>(pid), SIGINT);
  auto output = reader.wait();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 1);
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->err, "vrel: interrupted while waiting for mail; no message was taken\n");
  // The reader is gone: a message sent now stays for the next one.
  ASSERT_TRUE(spool_enqueue("bob", "carol", "later", vrelery));
  EXPECT_EQ(spool_pending_count("bob", vrelery), 1);
}

}  // namespace
