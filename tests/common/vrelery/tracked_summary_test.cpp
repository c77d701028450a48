// The last-known facts of a tracked agent: taken from its tracked record, else from its perch
// info file read as plain JSON, else nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/os_family.hpp"
#include "common/vrelery/tracked_summary.hpp"
#include "support/temp_home.hpp"

namespace vrel {

void PrintTo(const TrackedSummary& s, std::ostream* os) {
  *os << "{started " << s.last_started << ", machine " << s.last_machine << ", project "
      << (s.last_project ? "\"" + *s.last_project + "\"" : std::string("<none>")) << "}";
}

bool operator==(const TrackedSummary& a, const TrackedSummary& b) {
  return a.last_started == b.last_started && a.last_machine == b.last_machine &&
         a.last_project == b.last_project;
}

}  // namespace vrel

namespace {

using namespace vrel;
using vrel::test::write_text;

constexpr const char* kMachine = "box-under-test";

// A tracked record with the required keys, then `rest` (raw JSON members, with a leading comma).
std::string record(const std::string& rest = "") {
  return R"({"agent_id":"x","last_started":"t0","last_machine_name":"desk")" + rest + "}";
}

// The machine name comes from COMPUTERNAME, so the fallback's machine is known in advance.
class SummaryTest : public vrel::test::HomeTest {
 protected:
  SummaryTest() {
    if (const char* old = std::getenv("COMPUTERNAME")) machine_ = old;
    vrel::test::set_env("COMPUTERNAME", kMachine);
  }
  ~SummaryTest() override { vrel::test::set_env("COMPUTERNAME", machine_); }

  std::filesystem::path record_path(const std::string& id) const {
    return home.path() / "psyches" / "tracked" / "agents" / id / "info.json";
  }
  std::filesystem::path perch_path(const std::string& id) const {
    return home.vrelery() / id / "info.json";
  }

 private:
  std::optional<std::string> machine_;
};

TEST_F(SummaryTest, ReadsTheRecordElseThePerchInfoFile) {
  using Summary = std::optional<TrackedSummary>;
  const std::string perch_beside = R"({"started":"S-perch","project_history":["perch-p"]})";
  const struct {
    const char* id;
    std::optional<std::string> record;
    std::optional<std::string> perch;
    Summary expected;
  } cases[] = {
      // A valid tracked record wins over the perch info file.
      {"null-project", record(R"(,"last_project_name":null)"), perch_beside,
       TrackedSummary{"t0", "desk", std::nullopt}},
      {"empty-project", record(R"(,"last_project_name":"")"), perch_beside,
       TrackedSummary{"t0", "desk", ""}},
      {"no-histories", record(R"(,"last_project_name":"site")"), std::nullopt,
       TrackedSummary{"t0", "desk", "site"}},
      {"full-record",
       record(R"(,"last_project_name":"site","machine_history":[{"name":"m","first_seen":"a",)"
              R"("last_seen":"b"}],"project_history":[{"name":"other","branch":"main",)"
              R"("first_seen":"a","last_seen":"b"}])"),
       std::nullopt, TrackedSummary{"t0", "desk", "site"}},
      // An invalid or unreadable record leads to the perch info file.
      {"entry-without-branch",
       record(R"(,"project_history":[{"name":"p","first_seen":"a","last_seen":"b"}])"),
       perch_beside, TrackedSummary{"S-perch", kMachine, "perch-p"}},
      {"record-not-json", std::string("{"), perch_beside,
       TrackedSummary{"S-perch", kMachine, "perch-p"}},
      {"record-bad-utf8", record(",\"last_project_name\":\"\xff\""), perch_beside,
       TrackedSummary{"S-perch", kMachine, "perch-p"}},
      // The perch info file, read as any JSON value.
      {"started-only", std::nullopt, std::string(R"({"started":"S"})"),
       TrackedSummary{"S", kMachine, std::nullopt}},
      {"started-number", std::nullopt, std::string(R"({"started":5,"machine":"elsewhere"})"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"last-object", std::nullopt,
       std::string(R"({"started":"S","project_history":["old",{"name":"P","branch":"b"}]})"),
       TrackedSummary{"S", kMachine, "P"}},
      {"last-string", std::nullopt, std::string(R"({"project_history":[{"name":"old"},"P"]})"),
       TrackedSummary{"", kMachine, "P"}},
      {"last-empty-string", std::nullopt, std::string(R"({"project_history":["old",""]})"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"last-object-empty-name", std::nullopt,
       std::string(R"({"project_history":["old",{"name":""}]})"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"last-object-number-name", std::nullopt,
       std::string(R"({"project_history":["old",{"name":7}]})"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"last-number", std::nullopt, std::string(R"({"project_history":["old",7]})"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"history-empty", std::nullopt, std::string(R"({"project_history":[]})"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"history-object", std::nullopt, std::string(R"({"project_history":{"name":"P"}})"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"perch-array", std::nullopt, std::string(R"([{"started":"S"}])"),
       TrackedSummary{"", kMachine, std::nullopt}},
      {"perch-number", std::nullopt, std::string("42"), TrackedSummary{"", kMachine, std::nullopt}},
      // Nothing usable at all.
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"perch-not-json", std::string("[]"), std::string("{\"started\":"), std::nullopt},
      {"perch-trailing", std::nullopt, std::string(R"({"started":"S"} x)"), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.record) write_text(record_path(c.id), *c.record);
    if (c.perch) write_text(perch_path(c.id), *c.perch);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(read_tracked_summary(c.id), c.expected) << c.id;
  }
}

TEST_F(SummaryTest, AnInvalidIdentifierReadsNothing) {
  // Usable files lie where each identifier would lead if it were joined onto the paths as is
  // (as far as the platform allows such a path).
  const std::string tracked = home.path().string() + "/psyches/tracked/agents/";
  const std::string perches = home.vrelery().string() + "/";
  for (const char* id : {"..", ".", "a/b", "a\\b", "c:d", ""}) {
    // On Windows a colon names a data stream of the file before it, not a directory.
    if (os_family() == OsFamily::Windows && std::string_view(id).find(':') != std::string_view::npos) {
      continue;
    }
    try {
      write_text(std::filesystem::path(tracked + id) / "info.json", record());
      write_text(std::filesystem::path(perches + id) / "info.json", R"({"started":"S"})");
    } catch (const std::filesystem::filesystem_error&) {
    }
  }
  for (const char* id : {"..", ".", "a/b", "a\\b", "c:d", ""}) {
    EXPECT_EQ(read_tracked_summary(id), std::nullopt) << '"' << id << '"';
  }
}

}  // namespace
