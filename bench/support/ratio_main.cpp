// The main of every benchmark executable: runs the benchmarks with the console reporter, then
// prints each benchmark's time beside its floor's (the benchmark named with "_floor" after the
// first part of the name: "list/1000" and "list_floor/1000") and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Benchmarks that time themselves (a child's CPU time) report it as their real time.
      const bool manual = !run.run_name.time_type.empty();
      // The arguments come without their separator: "list" and "1000" for list/1000.
      const std::string& args = run.run_name.args;
      const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
      times_[name] = manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      units_[name] = run.time_unit;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to floor (same time unit as above; 1.00x = no cost beyond the floor)\n");
    for (const auto& [name, time] : times_) {
      const auto slash = name.find('/');
      const std::string family = name.substr(0, slash);
      if (family.ends_with("_floor")) continue;
      const std::string rest = slash == std::string::npos ? "" : name.substr(slash);
      const auto floor = times_.find(family + "_floor" + rest);
      if (floor == times_.end() || floor->second <= 0) continue;
      const char* unit = benchmark::GetTimeUnitString(units_[name]);
      std::printf("  %-28s %12.3f %s  floor %12.3f %s  ratio %.2fx\n", name.c_str(), time, unit,
                  floor->second, unit, time / floor->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, benchmark::TimeUnit> units_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
