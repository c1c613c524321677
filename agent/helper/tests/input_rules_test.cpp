// Viewer events to X input: the pointer mapping, the key table, the wheel, the lock answer and the escape chord.

#include "input_rules.hpp"

#include <gtest/gtest.h>

namespace helper {
namespace {

using proto::input::Key;
using proto::input::Wheel;
using K = XAction::Kind;

TEST(PointerMapping, EdgesLandOnTheMonitorsFirstAndLastPixels) {
  struct Case {
    std::uint16_t x, y;
    std::optional<DesktopRect> rect;
    PixelPoint expected;
  };
  const DesktopRect primary{0, 0, 1920, 1080};
  const DesktopRect right{1920, 0, 3840, 1080};
  const Case cases[] = {
      {0, 0, right, {1920, 0}},
      {65535, 65535, right, {3839, 1079}},
      {32768, 32768, right, {1920 + 959, 539}},
      {65535, 65535, std::nullopt, {1919, 1079}},  // no rectangle: the primary monitor
      {0, 0, std::nullopt, {0, 0}},
      {65535, 100, DesktopRect{500, 0, 501, 1080}, {500, 1}},      // one pixel wide: always the left column
      {0, 65535, DesktopRect{-1280, -200, 0, 824}, {-1280, 823}},  // left of and above the primary
      {65535, 65535, DesktopRect{5, 5, 5, 5}, {5, 5}},             // empty: never beyond its origin
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_pointer(c.x, c.y, c.rect, primary), c.expected) << c.x << "," << c.y;
  }
}

TEST(KeyTable, ScanCodesAndVirtualKeysGiveEvdevPlusEight) {
  struct Case {
    Key key;
    std::optional<std::uint8_t> keycode;
  };
  const Case cases[] = {
      {{0x1E, false, 0x41, true}, 38},            // a
      {{0x01, false, 0x1B, true}, 9},             // Escape
      {{0x38, true, 0xA5, true}, 108},            // right Alt
      {{0x38, false, 0x12, true}, 64},            // left Alt
      {{0x1D, true, 0xA3, true}, 105},            // right Ctrl
      {{0x53, true, 0x2E, true}, 119},            // Delete
      {{0x53, false, 0x6E, true}, 91},            // keypad Delete
      {{0x45, true, 0x90, true}, 77},             // NumLock with the extended flag
      {{0x00, false, 0x13, false}, 127},          // Pause by its virtual key
      {{0x36, true, 0xA1, true}, 62},             // right Shift, never extended
      {{0x00, false, 0x19, true}, 131},           // Hanja by its virtual key
      {{0x38, true, 0x15, true}, 130},            // Hangul sent on right Alt's scan code
      {{0x72, false, 0x00, true}, 130},           // Hangul by scan code
      {{0xF1, false, 0x00, true}, 131},           // Hanja's other scan code
      {{0x00, false, 0x17, true}, std::nullopt},  // Junja has no key here
      {{0x2A, true, 0x00, true}, std::nullopt},   // a faked shift around another key
      {{0x1E, true, 0x41, true}, 38},             // extended on a key without an E0 form
      {{0x37, true, 0x2C, true}, 107},            // Print Screen
      {{0x54, false, 0x2C, true}, 107},           // SysRq
      {{0x57, false, 0x7A, true}, 95},            // F11
      {{0x64, false, 0x7C, true}, 191},           // F13
      {{0x6E, false, 0x86, true}, 201},           // F23
      {{0x76, false, 0x87, true}, 202},           // F24
      {{0x5B, true, 0x5B, true}, 133},            // left Windows key
      {{0x20, true, 0xAD, true}, 121},            // Mute
      {{0x19, true, 0xB0, true}, 171},            // next track
      {{0x60, false, 0x00, true}, std::nullopt},  // unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_to_keycode(c.key), c.keycode)
        << std::hex << c.key.scan << " ext " << c.key.extended << " vk " << int(c.key.vk);
  }
}

TEST(KeyTable, UpAndDownTravelWithTheKeycode) {
  WheelRemainder wheel;
  const DesktopRect area{0, 0, 100, 100};
  EXPECT_EQ(input_event_to_inputs(Key{0, false, 0x13, false}, area, wheel),
            (std::vector<XAction>{{K::Key, 127, 0, false}}));
  EXPECT_EQ(input_event_to_inputs(Key{0x36, false, 0xA1, false}, area, wheel),
            (std::vector<XAction>{{K::Key, 62, 0, false}}));
}

TEST(Wheel, ClicksPerAxisWithTheRemainderKept) {
  struct Step {
    Wheel wheel;
    std::vector<int> buttons;  // one press and release each
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one notch down", {{{-120, false}, {5}}}},
      {"one notch left", {{{-120, true}, {6}}}},
      {"one notch right", {{{120, true}, {7}}}},
      {"two notches up at once", {{{240, false}, {4, 4}}}},
      {"smooth deltas add up", {{{30, false}, {}}, {{30, false}, {}}, {{30, false}, {}}, {{30, false}, {4}}}},
      {"axes keep their own rest", {{{60, false}, {}}, {{60, true}, {}}, {{60, false}, {4}}, {{-60, true}, {}}}},
      {"back and forth cancels", {{{90, false}, {}}, {{-90, false}, {}}, {{-30, false}, {}}}},
      {"a huge delta is capped",
       {{{32767, false}, std::vector<int>(WHEEL_MAX_CLICKS, 4)},
        {{-32768, false}, std::vector<int>(WHEEL_MAX_CLICKS, 5)}}},
  };
  for (const auto& c : cases) {
    WheelRemainder rest;
    for (const auto& s : c.steps) {
      std::vector<XAction> expected;
      for (int b : s.buttons) {
        expected.push_back({K::Button, b, 0, true});
        expected.push_back({K::Button, b, 0, false});
      }
      EXPECT_EQ(input_event_to_inputs(s.wheel, DesktopRect{}, rest), expected) << c.what;
    }
  }
}

TEST(InputEvents, ButtonsMovesAndTheEventsThatInjectNothing) {
  WheelRemainder wheel;
  const DesktopRect right{1920, 0, 3840, 1080};
  using proto::PointerButton;
  using proto::input::MouseButton;
  struct Case {
    proto::InputMsg event;
    std::vector<XAction> expected;
  };
  const Case cases[] = {
      {MouseButton{PointerButton::Left, true}, {{K::Button, 1, 0, true}}},
      {MouseButton{PointerButton::Middle, false}, {{K::Button, 2, 0, false}}},
      {MouseButton{PointerButton::Right, true}, {{K::Button, 3, 0, true}}},
      {MouseButton{PointerButton::X1, true}, {{K::Button, 8, 0, true}}},
      {MouseButton{PointerButton::X2, false}, {{K::Button, 9, 0, false}}},
      {proto::input::MouseMove{65535, 0}, {{K::Motion, 3839, 0, false}}},
      {proto::input::ReleaseAll{}, {}},
      {proto::input::CtrlAltDel{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(input_event_to_inputs(c.event, right, wheel), c.expected) << c.event.index();
}

TEST(LockAnswer, AFailedLockKeepsThePreviousStateAndAnUnlockIsAlwaysFree) {
  struct Case {
    bool on, succeeded, previous, answer;
  };
  const Case cases[] = {
      {true, true, false, true},  {true, false, false, false}, {true, false, true, true},
      {false, true, true, false}, {false, false, true, false}, {false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lock_answer(c.on, c.succeeded, c.previous), c.answer) << c.on << c.succeeded << c.previous;
  }
}

TEST(EscapeChord, CtrlAltDeleteInAnyOrderOfModifiersAndEitherSide) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, bool>> keys;  // keycode, down
    bool fires_on_last;
  };
  const Case cases[] = {
      {"left ctrl, left alt, delete", {{37, true}, {64, true}, {119, true}}, true},
      {"right alt, right ctrl, keypad delete", {{108, true}, {105, true}, {91, true}}, true},
      {"ctrl let go before delete", {{37, true}, {64, true}, {37, false}, {119, true}}, false},
      {"delete without alt", {{37, true}, {119, true}}, false},
      {"delete first, then the modifiers", {{119, true}, {37, true}, {64, true}}, false},
      {"a plain a", {{37, true}, {64, true}, {38, true}}, false},
  };
  for (const auto& c : cases) {
    EscapeChord chord;
    bool fired = false;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      fired = chord.key(c.keys[i].first, c.keys[i].second);
      if (i + 1 < c.keys.size()) EXPECT_FALSE(fired) << c.what << " fired early";
    }
    EXPECT_EQ(fired, c.fires_on_last) << c.what;
  }
}

TEST(HeldInputs, ReleasesWhatIsStillDownOnce) {
  HeldInputs held;
  held.note({K::Key, 37, 0, true});
  held.note({K::Key, 38, 0, true});
  held.note({K::Key, 38, 0, false});
  held.note({K::Button, 1, 0, true});
  held.note({K::Motion, 5, 5, false});
  held.note({K::Button, 4, 0, true});
  held.note({K::Button, 4, 0, false});
  EXPECT_EQ(held.take_releases(), (std::vector<XAction>{{K::Key, 37, 0, false}, {K::Button, 1, 0, false}}));
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(held.take_releases().empty());
}

}  // namespace
}  // namespace helper
