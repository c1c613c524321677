#pragma once

// Benchmarks are named "<case>/vantreska" and "<case>/<anchor>". The reporter passes every run to the
// usual display (console or --benchmark_format=json on stdout) and, at the end, writes each case's figures
// against its anchors to stderr. With --benchmark_repetitions the figures are the medians of the
// repetitions; the load average at the start and at the end is written beside them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

inline constexpr const char* OURS = "vantreska";

class RatioReporter final : public benchmark::BenchmarkReporter {
 public:
  RatioReporter() : inner_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override {
    start_load_ = load();
    return inner_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    inner_->ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      Figures f;
      f.seconds = run.GetAdjustedRealTime();
      f.median = median;
      for (const auto& [key, counter] : run.counters) f.counters[key] = counter.value;
      Figures& slot = cases_[name.substr(0, slash)][name.substr(slash + 1, name.find('/', slash + 1) - slash - 1)];
      if (median || !slot.median) slot = f;
    }
  }
  void Finalize() override {
    inner_->Finalize();
    std::fprintf(stderr, "load average at start %s, at end %s\n", start_load_.c_str(), load().c_str());
    for (const auto& [name, impls] : cases_) {
      const auto ours = impls.find(OURS);
      if (ours == impls.end()) continue;
      for (const auto& [impl, f] : impls) {
        if (impl == OURS) continue;
        std::fprintf(stderr, "%s: %s takes %.3f of %s's time (%.2fx as fast)", name.c_str(), OURS,
                     ours->second.seconds / f.seconds, impl.c_str(), f.seconds / ours->second.seconds);
        for (const auto& [key, value] : ours->second.counters) {
          const auto other = f.counters.find(key);
          if (other == f.counters.end()) continue;
          std::fprintf(stderr, "; %s %.2f vs %.2f (ratio %.3f)", key.c_str(), value, other->second,
                       other->second != 0 ? value / other->second : 0.0);
        }
        std::fprintf(stderr, "\n");
      }
    }
  }

 private:
  static std::string load() {
    double avg[3] = {0, 0, 0};
    if (getloadavg(avg, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
    return text;
  }

  struct Figures {
    double seconds = 0;
    bool median = false;
    std::map<std::string, double> counters;
  };
  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  std::map<std::string, std::map<std::string, Figures>> cases_;
  std::string start_load_;
};

inline int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
