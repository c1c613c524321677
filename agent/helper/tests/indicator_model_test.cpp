// The indicator's label and layout, and its states and timers driven by a clock that moves only when told to.

#include "indicator_model.hpp"

#include <gtest/gtest.h>

#include "testing/fake_clock.hpp"

namespace helper {
namespace {

TEST(IndicatorModelTest, Labels) {
  const std::string thirty = "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"홍길동"}, "원격 접속 중 · 홍길동"},
      {{"a", "b", "c", "d"}, "원격 접속 중 · a, b, c, d"},
      {{"a", "b", "c", "d", "e"}, "원격 접속 중 · a, b, c, d 외 1명"},
      {{"a", "b", "c", "d", "e", "f"}, "원격 접속 중 · a, b, c, d 외 2명"},
      {{thirty}, "원격 접속 중 · 가나다라마바사아자차카타파하가나다라마바사아자차…"},
      {{"ab\u202Edc\u2066x\u2069"}, "원격 접속 중 · abdcx"},
  };
  for (const auto& [names, label] : cases) EXPECT_EQ(indicator_label(names), label);
  EXPECT_EQ(shorten_name(std::string(24, 'x')), std::string(24, 'x')) << "exactly 24 stays whole";
}

TEST(IndicatorModelTest, LayoutFromTheDpi) {
  struct Case {
    int dpi;
    int p, h, r, t;
    double font;
  };
  for (const auto& c :
       {Case{96, 10, 40, 90, 4, 13.0}, Case{144, 15, 60, 135, 6, 19.5}, Case{72, 10, 40, 90, 4, 13.0}}) {
    const auto l = indicator_layout(c.dpi, 100, 50);
    EXPECT_EQ(l.margin, c.p) << c.dpi;
    EXPECT_EQ(l.open_height, c.h) << c.dpi;
    EXPECT_EQ(l.strip_width, c.r) << c.dpi;
    EXPECT_EQ(l.strip_height, c.t) << c.dpi;
    EXPECT_DOUBLE_EQ(l.font_px, c.font) << c.dpi;
  }
  const auto l = indicator_layout(96, 100.5, 50);
  EXPECT_EQ(l.inner_width, 236);  // ⌈100.5 + 50 + 85⌉
  EXPECT_EQ(l.open_width(), 256);
  EXPECT_DOUBLE_EQ(l.button_width, 76);
  EXPECT_DOUBLE_EQ(l.button_x, 236 + 10 - 7 - 76);
  EXPECT_DOUBLE_EQ(l.button_y, (40 - 28) / 2.0 + 2);
  EXPECT_DOUBLE_EQ(l.button_height, 26);
  EXPECT_DOUBLE_EQ(l.button_radius, 13);
  EXPECT_EQ(indicator_layout(96, 1e12, 0).inner_width, 2147483647) << "saturated";
}

TEST(IndicatorModelTest, PlacementAndButtonPacking) {
  EXPECT_EQ(centred_x(0, 1920, 256), 832);
  EXPECT_EQ(centred_x(100, 1100, 90), 555);
  EXPECT_EQ(pack_button_centre(200, 25), (25u << 16) | 200u);
}

TEST(IndicatorModelTest, DpiFromTheXResources) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 96},
      {"Xft.dpi:\t144\n", 144},
      {"*background: black\nXft.dpi: 120.7\nXft.antialias: 1\n", 120},
      {"Xft.dpi:\t72\n", 96},
      {"Xft.dpi:\tbig\n", 96},
      {"Xft.dpi:\t144\nXft.dpi:\t192\n", 192},
      {"!Xft.dpi:\t144\n", 96},
      {"Xft.dpi:\t1e30\n", 6144},
  };
  for (const auto& [resources, dpi] : cases) EXPECT_EQ(xft_dpi(resources), dpi) << resources;
}

using namespace std::chrono_literals;

// At 96 dpi: P 10, H 40, T 4; the button spans x 142..218 and y 8..34 for these widths.
const IndicatorLayout LAYOUT = indicator_layout(96, 80, 50);
constexpr int BUTTON_X = 150, BUTTON_Y = 20;

struct Machine {
  vtest::FakeClock clock;
  IndicatorMachine m{IndicatorTimings{}, clock.now()};
  bool pointer_inside = false;
  int clicks = 0;

  IndicatorEffects refresh(std::string label, bool attention) {
    return m.refresh(std::move(label), attention, LAYOUT, clock.now());
  }
  // Moves the clock through every timer due by `later`, noting the height after each animation step.
  std::vector<int> pass(std::chrono::milliseconds later) {
    std::vector<int> heights;
    const auto until = clock.now() + later;
    while (m.next_deadline() <= until) {
      clock.advance(m.next_deadline() - clock.now());
      while (auto due = m.take_due(clock.now())) {
        if (*due == IndicatorTimer::Collapse) (void)m.collapse_timer(pointer_inside, clock.now());
        if (*due == IndicatorTimer::Animate) {
          (void)m.animation_timer();
          heights.push_back(m.height());
        }
      }
    }
    clock.advance(until - clock.now());
    return heights;
  }
};

const std::vector<int> OPENING = {9, 14, 19, 24, 29, 34, 39, 40};
const std::vector<int> CLOSING = {35, 30, 25, 20, 15, 10, 5, 4};

TEST(IndicatorMachineTest, ANewViewerOpensThePillAtOnceUntilItsLongerDelay) {
  Machine t;
  EXPECT_EQ(t.refresh("원격 접속 중 · a", true), (IndicatorEffects{.redraw = true}));
  EXPECT_EQ(t.m.height(), 40);
  EXPECT_TRUE(t.m.expanded());
  EXPECT_EQ(t.m.collapse_at(), t.clock.now() + 4000ms);
  EXPECT_EQ(t.m.animation_at(), std::nullopt) << "no animation: open at once";
  EXPECT_EQ(t.m.frame(), (IndicatorFrame{true, LAYOUT.open_width(), 50}));

  EXPECT_TRUE(t.pass(3999ms).empty());
  EXPECT_EQ(t.m.height(), 40);
  EXPECT_EQ(t.pass(1ms + 8 * 15ms), CLOSING) << "closes in 15 ms steps once the delay is over";
  EXPECT_FALSE(t.m.expanded());
  EXPECT_EQ(t.m.animation_at(), std::nullopt);
  EXPECT_EQ(t.m.collapse_at(), std::nullopt);
  EXPECT_EQ(t.m.frame(), (IndicatorFrame{false, 90, 4}));
}

TEST(IndicatorMachineTest, OnlyAttentionWithANewLabelOpens) {
  struct Case {
    const char* what;
    std::string first;
    bool first_attention;
    std::string second;
    bool second_attention;
    int height;  // after the second list
  };
  const std::vector<Case> cases = {
      {"the same names again", "원격 접속 중 · a", false, "원격 접속 중 · a", true, 4},
      {"new names without attention", "원격 접속 중 · a", false, "원격 접속 중 · a, b", false, 4},
      {"new names with attention", "원격 접속 중 · a", false, "원격 접속 중 · a, b", true, 40},
      {"a first list without attention shows the strip", "", false, "원격 접속 중 · a", false, 4},
  };
  for (const auto& c : cases) {
    Machine t;
    (void)t.refresh(c.first, c.first_attention);
    EXPECT_EQ(t.refresh(c.second, c.second_attention).redraw, true) << c.what;
    EXPECT_EQ(t.m.height(), c.height) << c.what;
    EXPECT_EQ(t.m.expanded(), c.height == 40) << c.what;
    EXPECT_EQ(t.m.label(), c.second) << c.what;
  }
}

TEST(IndicatorMachineTest, HoverOpensInStepsAndLeavingClosesItAfterTheShortDelay) {
  Machine t;
  (void)t.refresh("원격 접속 중 · a", false);
  EXPECT_EQ(t.m.frame(), (IndicatorFrame{false, 90, 4}));
  (void)t.m.mouse_move(45, 2, t.clock.now());
  EXPECT_TRUE(t.m.expanded());
  EXPECT_TRUE(t.m.tracking());
  EXPECT_EQ(t.m.animation_at(), t.clock.now() + 15ms);
  EXPECT_EQ(t.m.frame(), (IndicatorFrame{true, LAYOUT.open_width(), 14})) << "the pill from the first step";
  t.pointer_inside = true;
  EXPECT_EQ(t.pass(8 * 15ms), OPENING);
  EXPECT_EQ(t.m.frame(), (IndicatorFrame{true, LAYOUT.open_width(), 50}));

  EXPECT_EQ(t.m.mouse_move(BUTTON_X, BUTTON_Y, t.clock.now()), (IndicatorEffects{.redraw = true}));
  EXPECT_TRUE(t.m.hot());
  EXPECT_EQ(t.m.mouse_move(BUTTON_X + 1, BUTTON_Y, t.clock.now()), IndicatorEffects{}) << "still hot: no redraw";
  EXPECT_EQ(t.m.mouse_leave(t.clock.now()), (IndicatorEffects{.redraw = true}));
  EXPECT_FALSE(t.m.hot());
  EXPECT_FALSE(t.m.tracking());
  EXPECT_EQ(t.m.collapse_at(), t.clock.now() + 800ms);

  (void)t.pass(800ms);
  EXPECT_EQ(t.m.height(), 40) << "the pointer came back in: checked again later";
  EXPECT_EQ(t.m.collapse_at(), t.clock.now() + 800ms);
  t.pointer_inside = false;
  EXPECT_EQ(t.pass(800ms + 8 * 15ms), CLOSING);

  (void)t.m.mouse_move(45, 2, t.clock.now());
  EXPECT_EQ(t.pass(30ms), (std::vector{9, 14}));
  (void)t.m.mouse_leave(t.clock.now());
  (void)t.m.mouse_move(45, 2, t.clock.now());
  EXPECT_EQ(t.m.collapse_at(), std::nullopt) << "coming back cancels the collapse";
  EXPECT_EQ(t.pass(90ms), (std::vector{19, 24, 29, 34, 39, 40}));
}

TEST(IndicatorMachineTest, OnlyAPressAndReleaseOnTheOpenButtonClicks) {
  struct Case {
    const char* what;
    bool open;  // fully open before the press
    std::pair<int, int> down, up;
    bool pressed, click;
  };
  const std::vector<Case> cases = {
      {"press and release on the button", true, {BUTTON_X, BUTTON_Y}, {BUTTON_X + 5, BUTTON_Y}, true, true},
      {"released beside it", true, {BUTTON_X, BUTTON_Y}, {20, BUTTON_Y}, true, false},
      {"pressed beside it", true, {20, BUTTON_Y}, {BUTTON_X, BUTTON_Y}, false, false},
      {"pressed while the pill opens", false, {BUTTON_X, BUTTON_Y}, {BUTTON_X, BUTTON_Y}, false, false},
  };
  for (const auto& c : cases) {
    Machine t;
    (void)t.refresh("원격 접속 중 · a", false);
    (void)t.m.mouse_move(45, 2, t.clock.now());
    t.pointer_inside = true;
    (void)t.pass(c.open ? 200ms : 30ms);
    const auto down = t.m.button_down(c.down.first, c.down.second, t.clock.now());
    EXPECT_EQ(down.grab, c.pressed) << c.what;
    EXPECT_EQ(t.m.pressed(), c.pressed) << c.what;
    const auto up = t.m.button_up(c.up.first, c.up.second);
    EXPECT_EQ(up.ungrab, c.pressed) << c.what;
    EXPECT_EQ(up.click, c.click) << c.what;
    EXPECT_FALSE(t.m.pressed()) << c.what;
  }
}

TEST(IndicatorMachineTest, AClickOnTheStripOpensItAndAHeldButtonKeepsItOpen) {
  Machine t;
  (void)t.refresh("원격 접속 중 · a", false);
  EXPECT_EQ(t.m.button_down(45, 2, t.clock.now()), IndicatorEffects{});
  EXPECT_TRUE(t.m.expanded());
  EXPECT_EQ(t.pass(8 * 15ms), OPENING);

  (void)t.m.button_down(BUTTON_X, BUTTON_Y, t.clock.now());
  (void)t.m.mouse_leave(t.clock.now());
  (void)t.pass(800ms);
  EXPECT_EQ(t.m.height(), 40) << "held: the collapse waits";
  EXPECT_EQ(t.m.capture_lost(t.clock.now()), (IndicatorEffects{.redraw = true}));
  EXPECT_FALSE(t.m.pressed());
  EXPECT_EQ(t.m.collapse_at(), t.clock.now() + 800ms);
  EXPECT_EQ(t.m.button_up(BUTTON_X, BUTTON_Y), IndicatorEffects{}) << "the hold is over: no click";
  EXPECT_EQ(t.pass(800ms + 8 * 15ms), CLOSING);
}

TEST(IndicatorMachineTest, AnEmptyLabelHidesFromEveryState) {
  struct Case {
    const char* what;
    std::function<void(Machine&)> reach;
  };
  const std::vector<Case> cases = {
      {"strip", [](Machine&) {}},
      {"opening",
       [](Machine& t) {
         (void)t.m.mouse_move(45, 2, t.clock.now());
         (void)t.pass(30ms);
       }},
      {"open after attention", [](Machine& t) { (void)t.refresh("원격 접속 중 · b", true); }},
      {"button held",
       [](Machine& t) {
         (void)t.refresh("원격 접속 중 · b", true);
         (void)t.m.button_down(BUTTON_X, BUTTON_Y, t.clock.now());
       }},
  };
  for (const auto& c : cases) {
    Machine t;
    (void)t.refresh("원격 접속 중 · a", false);
    c.reach(t);
    const bool held = t.m.pressed();
    EXPECT_EQ(t.refresh("", false), (IndicatorEffects{.hide = true, .ungrab = held})) << c.what;
    EXPECT_EQ(t.m.height(), 0) << c.what;
    EXPECT_FALSE(t.m.expanded() || t.m.hot() || t.m.pressed() || t.m.tracking()) << c.what;
    EXPECT_EQ(t.m.collapse_at(), std::nullopt) << c.what;
    EXPECT_EQ(t.m.animation_at(), std::nullopt) << c.what;
    (void)t.refresh("원격 접속 중 · a", false);
    EXPECT_EQ(t.m.height(), 4) << c.what << ": a later list shows the strip";
  }
}

TEST(IndicatorMachineTest, ADpiChangeResizesAtOnceAndTheRefreshKeepsItsPeriod) {
  Machine t;
  (void)t.refresh("원격 접속 중 · a", false);
  (void)t.m.mouse_move(45, 2, t.clock.now());
  (void)t.pass(30ms);
  const auto wide = indicator_layout(144, 120, 75);
  EXPECT_EQ(t.m.dpi_changed(wide), (IndicatorEffects{.redraw = true}));
  EXPECT_EQ(t.m.height(), 60) << "expanded: H at the new DPI, without the rest of the animation";
  EXPECT_EQ(t.m.animation_at(), std::nullopt);
  EXPECT_EQ(t.m.frame(), (IndicatorFrame{true, wide.open_width(), 75}));

  Machine strip;
  (void)strip.refresh("원격 접속 중 · a", false);
  (void)strip.m.dpi_changed(wide);
  EXPECT_EQ(strip.m.frame(), (IndicatorFrame{false, 135, 6}));

  Machine ticks;
  std::vector<IndicatorTimer> fired;
  const auto start = ticks.clock.now();
  for (int i = 0; i < 3; ++i) {
    ticks.clock.advance(ticks.m.next_deadline() - ticks.clock.now());
    while (auto due = ticks.m.take_due(ticks.clock.now())) fired.push_back(*due);
  }
  EXPECT_EQ(fired, std::vector<IndicatorTimer>(3, IndicatorTimer::Refresh));
  EXPECT_EQ(ticks.clock.now(), start + 6000ms);
}

}  // namespace
}  // namespace helper
