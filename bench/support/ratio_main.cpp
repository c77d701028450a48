// The main of every benchmark executable: runs the benchmarks with the console reporter, then
// prints each benchmark's time beside its floor's (the benchmark named with "_floor" after the
// first part of the name: "list/1000" and "list_floor/1000") and their ratio; with repetitions,
// the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median of the repetitions stands for the benchmark.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      // Benchmarks that time themselves (a child's CPU time) report it as their real time.
      const bool manual = !run.run_name.time_type.empty();
      // The arguments come without their separator: "list" and "1000" for list/1000.
      const std::string& args = run.run_name.args;
      const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
      if (!median && medians_.contains(name)) continue;
      if (median) medians_.insert(name);
      times_[name] = manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      units_[name] = run.time_unit;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const auto& [name, time] : times_) {
      const auto slash = name.find('/');
      const std::string family = name.substr(0, slash);
      if (family.ends_with("_floor")) continue;
      const std::string rest = slash == std::string::npos ? "" : name.substr(slash);
      const auto floor = times_.find(family + "_floor" + rest);
      if (floor == times_.end() || floor->second <= 0) continue;
      if (!header) {
        std::printf("\nratio to floor (same time unit as above; 1.00x = no cost beyond the floor)\n");
        header = true;
      }
      const char* unit = benchmark::GetTimeUnitString(units_[name]);
      std::printf("  %-28s %12.3f %s  floor %12.3f %s  ratio %.2fx\n", name.c_str(), time, unit,
                  floor->second, unit, time / floor->second);
    }
    print_marginal_ratios();
  }

 private:
  // For benchmarks run at several sizes ("list/10" … "list/10000"): the cost of one more unit,
  // the slope between the smallest and the largest size, beside the floor's. Fixed costs (a
  // doctor's git run) drop out, so this is the per-unit ratio.
  void print_marginal_ratios() {
    std::map<std::string, std::map<long long, std::string>> sizes;  // family -> size -> name
    for (const auto& [name, time] : times_) {
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      try {
        sizes[name.substr(0, slash)][std::stoll(name.substr(slash + 1))] = name;
      } catch (const std::exception&) {
        // not a numeric size
      }
    }
    bool header = false;
    for (const auto& [family, by_size] : sizes) {
      if (family.ends_with("_floor") || by_size.size() < 2) continue;
      const auto floor_family = sizes.find(family + "_floor");
      if (floor_family == sizes.end()) continue;
      const auto& [small, small_name] = *by_size.begin();
      const auto& [large, large_name] = *by_size.rbegin();
      const auto floor_small = floor_family->second.find(small);
      const auto floor_large = floor_family->second.find(large);
      if (floor_small == floor_family->second.end() || floor_large == floor_family->second.end()) {
        continue;
      }
      const double units = static_cast<double>(large - small);
      const double slope = (times_[large_name] - times_[small_name]) / units;
      const double floor_slope = (times_[floor_large->second] - times_[floor_small->second]) / units;
      if (floor_slope <= 0) continue;
      if (!header) {
        std::printf("\nper unit, between the smallest and the largest size (fixed costs left out)\n");
        header = true;
      }
      const char* unit = benchmark::GetTimeUnitString(units_[large_name]);
      const std::string label = family + " " + std::to_string(small) + ".." + std::to_string(large);
      std::printf("  %-28s %12.6f %s  floor %12.6f %s  ratio %.2fx\n", label.c_str(), slope, unit,
                  floor_slope, unit, slope / floor_slope);
    }
  }

  std::map<std::string, double> times_;
  std::map<std::string, benchmark::TimeUnit> units_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colour codes only for a terminal: piped into a file they would be noise.
  RatioReporter reporter(::isatty(::fileno(stdout)) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
