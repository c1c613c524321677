#pragma once

// Ours and its anchor measured in turns, so that both see the same load on a shared machine; each side's
// figure is the median of its passes.

#include <algorithm>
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

}  // namespace bench
