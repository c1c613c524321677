#include "testing/xinput_events.hpp"

#include <regex>

namespace vtest {

std::ostream& operator<<(std::ostream& os, const XiEvent& e) {
  return os << e.type << " " << e.detail << " from " << e.source;
}

std::vector<XiEvent> xi2_key_and_button_events(const std::string& out) {
  static const std::regex event(
      R"(EVENT type \d+ \((KeyPress|KeyRelease|ButtonPress|ButtonRelease)\)\n\s+device: (\d+) \((\d+)\)\n\s+detail: (\d+))");
  std::vector<XiEvent> seen;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), event); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    if (m[2] != m[3]) continue;
    seen.push_back({m[1], std::stoi(m[4]), std::stoi(m[3])});
  }
  return seen;
}

}  // namespace vtest
