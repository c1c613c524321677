#pragma once

// How a viewer's input event becomes X input: pointer positions over the monitor the viewers see, buttons,
// the wheel as clicks, keys by their Windows scan code to X keycodes (evdev + 8), and the rules of the local
// input lock. No X header here: the thread and its tests use these as they are.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "monitor_rect.hpp"
#include "proto/agent_msg.hpp"

namespace helper {

// One fake X event.
struct XAction {
  enum class Kind : std::uint8_t { Motion, Button, Key };
  Kind kind = Kind::Motion;
  int a = 0;  // Motion: root x; Button: button number; Key: keycode
  int b = 0;  // Motion: root y
  bool down = false;
  bool operator==(const XAction&) const = default;
};

struct PixelPoint {
  int x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// 0..65535 across the rectangle to its pixels: 0 is the first column or row, 65535 the last.
PixelPoint map_pointer(std::uint16_t x, std::uint16_t y, const DesktopRect& rect);
// Over the published monitor when there is one, else over the primary monitor.
PixelPoint map_pointer(std::uint16_t x, std::uint16_t y, const std::optional<DesktopRect>& rect,
                       const DesktopRect& primary);

// The X keycode of a key event, or none when the PC has no such key.
std::optional<std::uint8_t> key_to_keycode(const proto::input::Key& key);

inline constexpr int WHEEL_CLICK = 120;
inline constexpr int WHEEL_MAX_CLICKS = 10;

// What is left of the wheel below one click, per axis, so that smooth scrolling adds up.
struct WheelRemainder {
  int vertical = 0;
  int horizontal = 0;
};
// Press and release pairs of buttons 4/5 (up/down) or 7/6 (right/left), at most WHEEL_MAX_CLICKS per event.
std::vector<XAction> wheel_clicks(const proto::input::Wheel& wheel, WheelRemainder& remainder);

// The X events for one viewer event; `pointer_area` is where a move lands. ReleaseAll and CtrlAltDel give
// none: the agent expands or handles those itself.
std::vector<XAction> input_event_to_inputs(const proto::InputMsg& event, const DesktopRect& pointer_area,
                                           WheelRemainder& wheel);

// The lock state after a lock or unlock request: the request when it worked; a failed lock keeps the
// previous state, a failed unlock reports input as not blocked.
constexpr bool lock_answer(bool on, bool succeeded, bool previous) { return succeeded ? on : on && previous; }

// The keys and buttons this desktop holds down because of us, so that they can be let go when we stop.
class HeldInputs {
 public:
  void note(const XAction& action);
  // Releases of everything held, keys first; forgets them.
  std::vector<XAction> take_releases();
  bool empty() const { return keys_.empty() && buttons_.empty(); }

 private:
  std::set<int> keys_;
  std::set<int> buttons_;
};

// Ctrl+Alt+Delete pressed on the PC's own keyboard while it is locked: the local user's way out.
class EscapeChord {
 public:
  // True when this press completes the chord.
  bool key(int keycode, bool down);
  void reset() { held_.clear(); }

 private:
  std::set<int> held_;
};

}  // namespace helper
