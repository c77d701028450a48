// The doctor's checks. Each examines one part of the installation and gives its findings; the
// ones that take `fix` also repair what they find.
#pragma once

#include <filesystem>
#include <vector>

#include "common/types/health.hpp"

namespace vrel {

// The five standard subdirectories of the home directory: "zut layout".
HealthCheck check_layout();
// VREL and LIVE in the caller's environment: "env vars".
HealthCheck check_env_vars();
// Wrapper pid files in the status directory whose process is gone; `fix` deletes them.
std::vector<HealthCheck> check_pid_files(bool fix);
// The three checks of the vrelery directory take it as resolved by the caller (the doctor
// resolves it once); the forms without it resolve it themselves.
//
// Perches whose ready marker outlived both recorded processes; `fix` deletes the marker.
std::vector<HealthCheck> check_stale_perches(const std::filesystem::path& vrelery, bool fix);
std::vector<HealthCheck> check_stale_perches(bool fix);
// Probes every registered agent; `fix` purges the rows of dead processes: "registry".
HealthCheck check_registry(const std::filesystem::path& vrelery, bool fix);
HealthCheck check_registry(bool fix);
// Spools holding more than 100 messages or more than 512000 characters.
std::vector<HealthCheck> check_spool_capacity(const std::filesystem::path& vrelery);
std::vector<HealthCheck> check_spool_capacity();
// The tracked directory: git, the seed repository, its worktrees and orphans; `fix` prunes.
std::vector<HealthCheck> check_tracked(bool fix);

}  // namespace vrel
