#pragma once

// What xinput and xdotool report about the display in $DISPLAY.

#include <ostream>
#include <string>
#include <string_view>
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

// "X,Y" from `xdotool getmouselocation`, or what it printed instead.
std::string pointer_location();
// How `xinput list` shows a device: "slave  pointer", "slave  keyboard", "floating slave", or "absent".
std::string xinput_attachment(std::string_view device);
// Whether `xinput query-state` of the XTest keyboard shows `keycode` as "up" or "down".
bool xtest_key_is(int keycode, std::string_view state);

}  // namespace vtest
