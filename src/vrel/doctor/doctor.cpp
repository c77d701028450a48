#include "vrel/doctor.hpp"

#include <vector>

#include "common/vrelery/home.hpp"
#include "vrel/doctor/checks.hpp"

namespace vrel {

DoctorOutcome doctor_result(bool fix) {
  std::vector<HealthCheck> findings;
  const auto append = [&findings](std::vector<HealthCheck> more) {
    findings.insert(findings.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  };
  // The layout is looked at before anything below creates the vrelery directory.
  findings.push_back(check_layout());
  findings.push_back(check_env_vars());
  const std::filesystem::path vrelery = vrelery_dir();
  append(check_stale_perches(vrelery, fix));
  findings.push_back(check_registry(vrelery, fix));
  append(check_pid_files(fix));
  append(check_spool_capacity(vrelery));
  append(check_tracked(fix));

  DoctorOutcome outcome{{}, 0, 0, 0};
  outcome.checks.reserve(findings.size());
  for (const auto& finding : findings) {
    const char* status = "fail";
    if (finding.level == CheckLevel::Pass) {
      ++outcome.pass_count;
      status = "pass";
    } else if (finding.level == CheckLevel::Warn) {
      ++outcome.warn_count;
      status = "warn";
    } else {
      ++outcome.fail_count;
    }
    outcome.checks.push_back(DoctorCheck{finding.name, status, finding.detail});
  }
  return outcome;
}

}  // namespace vrel
