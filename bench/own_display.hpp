#pragma once

// An Xvfb of the benchmark's own at 1920×1080, made this process's display, ended by its pid.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/child.hpp"

namespace bench {

struct OwnDisplay {
  vtest::Child xvfb{{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"}};
  std::string name;
  OwnDisplay() {
    auto d = vtest::use_xvfb_display(xvfb);
    if (!d) {
      std::fprintf(stderr, "no display of our own: %s\n", d.error().c_str());
      std::abort();
    }
    name = *d;
  }
};

}  // namespace bench
