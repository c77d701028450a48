// The main of every benchmark executable: runs the benchmarks with the console reporter, then
// prints each benchmark's time beside its floor's (the benchmark named with "_floor" after the
// first part of the name: "list/1000" and "list_floor/1000") and their ratio, likewise every
// counter the two have in common; for benchmarks run at several sizes, how the time grows from
// the smallest size to the largest, beside the floor's. With repetitions, the medians.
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
      auto& counters = counters_[name];
      counters.clear();
      for (const auto& [counter, value] : run.counters) counters[counter] = value.value;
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
      print_counter_ratios(name, floor->first);
    }
    print_marginal_ratios();
    print_growth();
  }

 private:
  // The counters a benchmark and its floor both have (CPU per message, wake-ups), each beside
  // the floor's value; a floor of 0 gets no ratio.
  void print_counter_ratios(const std::string& name, const std::string& floor_name) {
    const auto& floor_counters = counters_[floor_name];
    for (const auto& [counter, value] : counters_[name]) {
      const auto floor = floor_counters.find(counter);
      if (floor == floor_counters.end()) continue;
      const std::string label = "  " + counter;
      if (floor->second > 0) {
        std::printf("  %-28s %12.6g     floor %12.6g     ratio %.2fx\n", label.c_str(), value,
                    floor->second, value / floor->second);
      } else {
        std::printf("  %-28s %12.6g     floor %12.6g\n", label.c_str(), value, floor->second);
      }
    }
  }

  // The families run at several sizes: name by size, for each family ("list" -> 10 -> "list/10").
  std::map<std::string, std::map<long long, std::string>> sized_families() const {
    std::map<std::string, std::map<long long, std::string>> sizes;
    for (const auto& [name, time] : times_) {
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      try {
        sizes[name.substr(0, slash)][std::stoll(name.substr(slash + 1))] = name;
      } catch (const std::exception&) {
        // not a numeric size
      }
    }
    return sizes;
  }

  // For benchmarks run at several sizes: the time at the largest size divided by the time at
  // the smallest, beside the floor's when there is one. 1.00x is flat: the size costs nothing.
  void print_growth() {
    const auto sizes = sized_families();
    bool header = false;
    for (const auto& [family, by_size] : sizes) {
      if (family.ends_with("_floor") || by_size.size() < 2) continue;
      const auto& [small, small_name] = *by_size.begin();
      const auto& [large, large_name] = *by_size.rbegin();
      if (times_[small_name] <= 0) continue;
      if (!header) {
        std::printf("\ngrowth from the smallest to the largest size (1.00x = flat)\n");
        header = true;
      }
      const std::string label = family + " " + std::to_string(small) + ".." + std::to_string(large);
      std::printf("  %-28s %9.2fx", label.c_str(), times_[large_name] / times_[small_name]);
      const auto floor_family = sizes.find(family + "_floor");
      if (floor_family != sizes.end()) {
        const auto floor_small = floor_family->second.find(small);
        const auto floor_large = floor_family->second.find(large);
        if (floor_small != floor_family->second.end() &&
            floor_large != floor_family->second.end() && times_[floor_small->second] > 0) {
          std::printf("  floor %9.2fx",
                      times_[floor_large->second] / times_[floor_small->second]);
        }
      }
      std::printf("\n");
    }
  }

  // For benchmarks run at several sizes ("list/10" … "list/10000"): the cost of one more unit,
  // the slope between the smallest and the largest size, beside the floor's. Fixed costs (a
  // doctor's git run) drop out, so this is the per-unit ratio.
  void print_marginal_ratios() {
    const auto sizes = sized_families();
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
  std::map<std::string, std::map<std::string, double>> counters_;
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
