#include "testing/x_checks.hpp"

#include <regex>

#include "testing/child.hpp"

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

std::string pointer_location() {
  const auto out = run_process({"xdotool", "getmouselocation"}).out;
  static const std::regex xy(R"(x:(-?\d+) y:(-?\d+))");
  std::smatch m;
  return std::regex_search(out, m, xy) ? m[1].str() + "," + m[2].str() : out;
}

std::string xinput_attachment(std::string_view device) {
  const auto out = run_process({"xinput", "list"}).out;
  const std::regex line(std::string(device) + R"(\s+id=\d+\s+\[([a-z ]+?)\s*(\(\d+\))?\])");
  std::smatch m;
  return std::regex_search(out, m, line) ? m[1].str() : "absent";
}

bool xtest_key_is(int keycode, std::string_view state) {
  const auto out = run_process({"xinput", "query-state", "Virtual core XTEST keyboard"}).out;
  return out.find("key[" + std::to_string(keycode) + "]=" + std::string(state)) != std::string::npos;
}

}  // namespace vtest
