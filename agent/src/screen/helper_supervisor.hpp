#pragma once

// Keeping one helper: restart delays and the viewer names it shows.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace agent::screen {

// The wait before the next launch after `failures` earlier failures: base × 2^min(failures, 4).
base::MonoClock::duration relaunch_delay(base::MonoClock::duration base, std::uint32_t failures);

// When each viewer name was last shown to the helper or left. A name seen within `memory` is not new, so a
// viewer that reconnects at once does not draw the customer's attention again.
class SeenNames {
 public:
  explicit SeenNames(base::MonoClock::duration memory) : memory_(memory) {}
  // True when some name is new or was last seen `memory` ago or earlier.
  bool alert(const std::vector<std::string>& names, base::MonoTime now) const;
  void mark(const std::string& name, base::MonoTime now);
  // Forgets names whose entry no longer counts, so the map does not grow with every name ever seen.
  void prune(base::MonoTime now);
  std::size_t size() const { return seen_.size(); }

 private:
  base::MonoClock::duration memory_;
  std::map<std::string, base::MonoTime> seen_;
};

}  // namespace agent::screen
