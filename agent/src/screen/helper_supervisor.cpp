#include "screen/helper_supervisor.hpp"

#include <algorithm>

namespace agent::screen {

namespace {

constexpr std::uint32_t MAX_DOUBLINGS = 4;

}  // namespace

base::MonoClock::duration relaunch_delay(base::MonoClock::duration base, std::uint32_t failures) {
  return base * (1u << std::min(failures, MAX_DOUBLINGS));
}

bool SeenNames::alert(const std::vector<std::string>& names, base::MonoTime now) const {
  if (seen_.empty()) return !names.empty();
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    const auto it = seen_.find(name);
    return it == seen_.end() || now - it->second >= memory_;
  });
}

void SeenNames::mark(const std::string& name, base::MonoTime now) { seen_[name] = now; }

void SeenNames::prune(base::MonoTime now) {
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= memory_; });
}

}  // namespace agent::screen
