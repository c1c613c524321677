#include "input_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/overload.hpp"

namespace helper {

namespace {

constexpr int EVDEV_TO_X = 8;

// Evdev codes of scan codes without the E0 prefix that do not map to themselves.
struct ScanEntry {
  std::uint16_t scan;
  std::uint8_t evdev;
};
constexpr std::array<ScanEntry, 16> PLAIN_SPECIALS{{
    {0x54, 99},
    {0x56, 86},
    {0x57, 87},
    {0x58, 88},
    {0x59, 117},
    {0x76, 194},
    {0x70, 93},
    {0x73, 89},
    {0x79, 92},
    {0x7B, 94},
    {0x7D, 124},
    {0x7E, 121},
    {0x71, 123},
    {0xF1, 123},
    {0x72, 122},
    {0xF2, 122},
}};
// With the E0 prefix.
constexpr std::array<ScanEntry, 27> EXTENDED{{
    {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102}, {0x48, 103}, {0x49, 104}, {0x4B, 105},
    {0x4D, 106}, {0x4F, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
    {0x5E, 116}, {0x5F, 142}, {0x20, 113}, {0x2E, 114}, {0x30, 115}, {0x22, 164}, {0x24, 166}, {0x10, 165}, {0x19, 163},
}};

constexpr std::uint8_t VK_PAUSE = 0x13;
constexpr std::uint8_t VK_HANGUL = 0x15;
constexpr std::uint8_t VK_JUNJA = 0x17;
constexpr std::uint8_t VK_HANJA = 0x19;
constexpr std::uint8_t VK_NUMLOCK = 0x90;
constexpr std::uint8_t VK_RSHIFT = 0xA1;

std::optional<std::uint8_t> plain_evdev(std::uint16_t scan) {
  if (scan >= 0x01 && scan <= 0x53) return static_cast<std::uint8_t>(scan);
  if (scan >= 0x64 && scan <= 0x6E) return static_cast<std::uint8_t>(183 + (scan - 0x64));
  for (const auto& e : PLAIN_SPECIALS) {
    if (e.scan == scan) return e.evdev;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> evdev_of(const proto::input::Key& key) {
  switch (key.vk) {
    case VK_PAUSE: return 119;
    case VK_HANJA: return 123;
    case VK_HANGUL: return 122;  // a Korean layout sends it with right Alt's scan code
    case VK_JUNJA: return std::nullopt;
    case VK_NUMLOCK: return 69;
    case VK_RSHIFT: return 54;
    default: break;
  }
  if (key.extended) {
    if (key.scan == 0x2A || key.scan == 0x36) return std::nullopt;  // the shifts some keys fake around them
    for (const auto& e : EXTENDED) {
      if (e.scan == key.scan) return e.evdev;
    }
  }
  return plain_evdev(key.scan);
}

int button_number(proto::PointerButton button) {
  switch (button) {
    case proto::PointerButton::Left: return 1;
    case proto::PointerButton::Middle: return 2;
    case proto::PointerButton::Right: return 3;
    case proto::PointerButton::X1: return 8;
    case proto::PointerButton::X2: return 9;
  }
  return 0;
}

int scaled(std::uint16_t v, std::int32_t from, std::int32_t to) {
  const std::int64_t span = std::max<std::int64_t>(std::int64_t(to) - from - 1, 0);
  return static_cast<int>(from + std::int64_t(v) * span / 65535);
}

bool is_ctrl(int keycode) { return keycode == 37 || keycode == 105; }
bool is_alt(int keycode) { return keycode == 64 || keycode == 108; }
bool is_delete(int keycode) { return keycode == 119 || keycode == 91; }  // Delete, keypad Delete

}  // namespace

PixelPoint map_pointer(std::uint16_t x, std::uint16_t y, const DesktopRect& rect) {
  return PixelPoint{scaled(x, rect.left, rect.right), scaled(y, rect.top, rect.bottom)};
}

PixelPoint map_pointer(std::uint16_t x, std::uint16_t y, const std::optional<DesktopRect>& rect,
                       const DesktopRect& primary) {
  return map_pointer(x, y, rect.value_or(primary));
}

std::optional<std::uint8_t> key_to_keycode(const proto::input::Key& key) {
  const auto evdev = evdev_of(key);
  if (!evdev) return std::nullopt;
  return static_cast<std::uint8_t>(*evdev + EVDEV_TO_X);
}

std::vector<XAction> wheel_clicks(const proto::input::Wheel& wheel, WheelRemainder& remainder) {
  int& left = wheel.horizontal ? remainder.horizontal : remainder.vertical;
  const int total = left + wheel.delta;
  int clicks = total / WHEEL_CLICK;
  left = total % WHEEL_CLICK;
  clicks = std::clamp(clicks, -WHEEL_MAX_CLICKS, WHEEL_MAX_CLICKS);  // the rest of a huge delta is dropped
  // Positive deltas scroll up (4) and right (7).
  const int button = wheel.horizontal ? (clicks > 0 ? 7 : 6) : (clicks > 0 ? 4 : 5);
  std::vector<XAction> out;
  for (int i = 0; i < std::abs(clicks); ++i) {
    out.push_back({XAction::Kind::Button, button, 0, true});
    out.push_back({XAction::Kind::Button, button, 0, false});
  }
  return out;
}

std::vector<XAction> input_event_to_inputs(const proto::InputMsg& event, const DesktopRect& pointer_area,
                                           WheelRemainder& wheel) {
  using namespace proto::input;
  return std::visit(base::Overload{
                        [&](const MouseMove& m) -> std::vector<XAction> {
                          const auto p = map_pointer(m.x, m.y, pointer_area);
                          return {{XAction::Kind::Motion, p.x, p.y, false}};
                        },
                        [](const MouseButton& b) -> std::vector<XAction> {
                          const int n = button_number(b.button);
                          if (n == 0) return {};
                          return {{XAction::Kind::Button, n, 0, b.down}};
                        },
                        [&](const Wheel& w) { return wheel_clicks(w, wheel); },
                        [](const Key& k) -> std::vector<XAction> {
                          const auto code = key_to_keycode(k);
                          if (!code) return {};
                          return {{XAction::Kind::Key, *code, 0, k.down}};
                        },
                        [](const ReleaseAll&) { return std::vector<XAction>{}; },
                        [](const CtrlAltDel&) { return std::vector<XAction>{}; },
                    },
                    static_cast<const proto::InputMsg::variant&>(event));
}

void HeldInputs::note(const XAction& action) {
  auto* set = action.kind == XAction::Kind::Key ? &keys_ : action.kind == XAction::Kind::Button ? &buttons_ : nullptr;
  if (!set) return;
  if (action.down) {
    set->insert(action.a);
  } else {
    set->erase(action.a);
  }
}

std::vector<XAction> HeldInputs::take_releases() {
  std::vector<XAction> out;
  for (int k : keys_) out.push_back({XAction::Kind::Key, k, 0, false});
  for (int b : buttons_) out.push_back({XAction::Kind::Button, b, 0, false});
  keys_.clear();
  buttons_.clear();
  return out;
}

bool EscapeChord::key(int keycode, bool down) {
  if (!down) {
    held_.erase(keycode);
    return false;
  }
  held_.insert(keycode);
  if (!is_delete(keycode)) return false;
  const bool ctrl = std::any_of(held_.begin(), held_.end(), is_ctrl);
  const bool alt = std::any_of(held_.begin(), held_.end(), is_alt);
  return ctrl && alt;
}

}  // namespace helper
