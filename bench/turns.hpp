#pragma once

// Ours and its anchor measured in turns, so that both see the same load on a shared machine; each side's
// figure is the median of its passes. The pair is measured once and each of its two benchmarks reports its
// side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace bench {

// Runs `ours` and `anchor` `passes` times each, alternating which goes first so that neither always follows
// the other's cache state; stops at the first pass that returns false.
template <class Ours, class Anchor>
bool take_turns(int passes, Ours ours, Anchor anchor) {
  for (int i = 0; i < passes; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool done = (i + k) % 2 == 0 ? ours() : anchor();
      if (!done) return false;
    }
  }
  return true;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What `Measure(key...)` gives, measured the first time it is asked for with these keys: the pair is measured
// by whichever of its two benchmarks runs first, and the other reports the same measurement.
template <auto Measure, class... Key>
const auto& measured_once(const Key&... key) {
  static std::map<std::tuple<Key...>, std::invoke_result_t<decltype(Measure), const Key&...>> done;
  auto at = done.find(std::tuple{key...});
  if (at == done.end()) at = done.emplace(std::tuple{key...}, Measure(key...)).first;
  return at->second;
}

// One side of a measured pair as the benchmark's time, or the pair's error; false where it is the error, so that
// the caller sets its counters only on a figure.
[[nodiscard]] inline bool report_measured(benchmark::State& state, const std::string& error, double seconds) {
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return false;
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  return true;
}

}  // namespace bench
