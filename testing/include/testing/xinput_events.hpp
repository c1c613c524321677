#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vtest {

// One key or button event as `xinput test-xi2` prints it.
struct XiEvent {
  std::string type;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  int detail = 0;    // keycode or button
  int source = 0;    // the slave device that sent it
  bool operator==(const XiEvent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const XiEvent& e);

// The key and button events in `xinput test-xi2` output, each once: the copy the sending slave reports,
// not its master's.
std::vector<XiEvent> xi2_key_and_button_events(const std::string& out);

}  // namespace vtest
