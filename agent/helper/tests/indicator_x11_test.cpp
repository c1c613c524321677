// The indicator window on an Xvfb of its own: its place and size in each state, opening on hover, its button,
// the DPI, per-pixel alpha under a compositing manager, and coming back after its connection was killed.
// Screenshots of each state are kept beside the test program.

#include "x11/indicator_x11.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "indicator_model.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "x11/indicator_drawing.hpp"
#include "x11_probe.hpp"

namespace helper::x11 {
namespace {

using namespace test;

using namespace std::chrono_literals;

const std::vector<std::string> TWO = {"홍길동", "김철수"};

constexpr Rgb RED{239, 68, 68};
constexpr Rgb HOT{248, 113, 113};
constexpr Rgb PRESSED{220, 38, 38};
constexpr Rgb PILL_OVER_BLACK{27, 27, 29};  // 96 % of the pill's colour, where the shape keeps it

// Short enough that a test waits for each collapse, long enough that a check of the open pill sees it.
constexpr IndicatorTimings QUICK{.refresh = 500ms, .attention_collapse = 3000ms, .collapse = 300ms};

struct IndicatorX11Test : ::testing::Test {
  vtest::Child xvfb{xvfb_command()};
  std::atomic<int> clicks{0};

  void SetUp() override { ASSERT_TRUE(use_display(xvfb)); }
  std::unique_ptr<Indicator> start(IndicatorTimings timings = {}) {
    auto started = start_indicator_thread_with(timings, [this] { ++clicks; });
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }
};

TEST_F(IndicatorX11Test, OpensForNewViewersFoldsIntoTheStripAndOpensOnHover) {
  auto indicator = start(QUICK);
  ASSERT_TRUE(indicator);
  EXPECT_FALSE(find_indicator() && is_viewable(find_indicator()->id)) << "no names, nothing shown";
  indicator->set_viewers(TWO, true);
  const int open_w = measure_indicator(indicator_label(TWO), 96).open_width();
  const auto open = indicator_sized(open_w, 40 + 10);  // W+2P × H+P at 96 dpi
  ASSERT_TRUE(open);
  EXPECT_EQ(open->y, AREA_TOP) << "the work area's top";
  EXPECT_EQ(open->x, (SCREEN_W - open_w) / 2);
  const auto info = window_info(open->id);
  EXPECT_NE(info.find("Depth: 24"), std::string::npos) << info;
  EXPECT_NE(info.find("Window shape extents:  " + std::to_string(open_w - 20) + "x40+10+0"), std::string::npos)
      << "no compositor: shaped to the pill's body, W×H at P; " << info;
  EXPECT_TRUE(shows_colour("open_new_viewers", open->x + 40, open->y + 36, PILL_OVER_BLACK));
  EXPECT_TRUE(shows_colour("open_new_viewers", open->x + 30, open->y + 0, RED)) << "the accent line";

  const auto strip = indicator_sized(90, 4);  // R×T, after the attention delay
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->x, (SCREEN_W - 90) / 2);
  EXPECT_EQ(strip->y, AREA_TOP);
  EXPECT_TRUE(shows_colour("strip", SCREEN_W / 2, AREA_TOP + 1, RED));

  ASSERT_TRUE(xdotool({"mousemove", std::to_string(SCREEN_W / 2), std::to_string(AREA_TOP + 1)}));
  const auto hovered = indicator_sized(open_w, 50);
  ASSERT_TRUE(hovered) << "open while the pointer is on it";
  std::optional<std::pair<int, int>> centre;
  ASSERT_TRUE(vtest::eventually([&] { return (centre = button_centre(hovered->id)).has_value(); }));
  EXPECT_GT(centre->first, open_w / 2) << "the button is on the right";
  // Above the button's text, inside its fill.
  const int fill_x = hovered->x + centre->first, fill_y = hovered->y + centre->second - 11;
  EXPECT_TRUE(shows_colour("open_hover", fill_x, fill_y, RED));

  ASSERT_TRUE(xdotool({"mousemove", std::to_string(hovered->x + 12), std::to_string(hovered->y + 20), "click", "1"}));
  ASSERT_TRUE(
      xdotool({"mousemove", std::to_string(hovered->x + centre->first), std::to_string(hovered->y + centre->second)}));
  EXPECT_TRUE(shows_colour("button_hot", fill_x, fill_y, HOT));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  EXPECT_TRUE(shows_colour("button_pressed", fill_x, fill_y, PRESSED));
  EXPECT_EQ(clicks, 0) << "a press alone is no click, nor was the one beside the button";
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(vtest::eventually([&] { return clicks == 1; }));

  ASSERT_TRUE(xdotool({"mousemove", "640", "400"}));
  EXPECT_TRUE(indicator_sized(90, 4)) << "folds again once the pointer left";
  indicator->set_viewers({}, false);
  EXPECT_TRUE(vtest::eventually([&] { return !is_viewable(strip->id); })) << "an empty list hides it";
  screenshot("hidden");
  EXPECT_EQ(clicks, 1);
}

TEST_F(IndicatorX11Test, IgnoresACloseRequestAndComesBackWhenItsConnectionIsKilled) {
  auto indicator = start();
  ASSERT_TRUE(indicator);
  indicator->set_viewers({"홍길동"}, true);
  const auto g = shown_indicator();
  ASSERT_TRUE(g);

  ASSERT_EQ(vtest::run_process({"/usr/bin/python3", WM_DELETE_SCRIPT, g->id}).exit_code, 0);
  // The move to the new work area comes after the close request, so once it shows the request was read.
  ASSERT_EQ(
      vtest::run_process({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,40,1280,760"})
          .exit_code,
      0);
  EXPECT_TRUE(vtest::eventually([&] {
    const auto now = find_indicator();
    return now && now->y == 40;
  }));
  EXPECT_TRUE(is_viewable(g->id)) << "a close request leaves it open";
  ASSERT_EQ(vtest::run_process({"xdotool", "windowkill", g->id}).exit_code, 0);
  // The server may hand the new connection the same ids, so the proof is a window that still follows the list.
  indicator->set_viewers({"홍길동", "김철수", "이영희"}, false);
  std::optional<Geometry> back;
  ASSERT_TRUE(vtest::eventually([&] {
    back = find_indicator();
    return back && back->w > g->w && is_viewable(back->id);
  })) << "a window again after the kill";
  EXPECT_EQ(back->y, 40);
  EXPECT_EQ(back->h, 50) << "still open: the new viewer's delay runs on";
  screenshot("after_windowkill");
}

TEST_F(IndicatorX11Test, ComesBackAfterEveryKillAndDisconnectsEverybodyOnceTheDisplayIsGone) {
  auto indicator = start();
  ASSERT_TRUE(indicator);
  std::vector<std::string> names;
  for (int kill = 0; kill < 6; ++kill) {
    names.push_back("viewer" + std::to_string(kill));
    indicator->set_viewers(names, true);
    std::optional<Geometry> shown;
    ASSERT_TRUE(vtest::eventually([&] {
      shown = find_indicator();
      return shown && is_viewable(shown->id) && shown->w == measure_indicator(indicator_label(names), 96).open_width();
    })) << "a window for the list after "
        << kill << " kills";
    ASSERT_EQ(vtest::run_process({"xdotool", "windowkill", shown->id}).exit_code, 0);
  }
  EXPECT_EQ(clicks, 0) << "a killed window disconnects nobody";
  xvfb.terminate();
  EXPECT_TRUE(vtest::eventually([&] { return clicks == 1; })) << "no viewer stays connected without the indicator";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clicks, 1);
}

TEST_F(IndicatorX11Test, FollowsTheWorkAreaAndTheDpiOfTheXResources) {
  auto indicator = start(QUICK);
  ASSERT_TRUE(indicator);
  indicator->set_viewers(TWO, false);
  const auto first = indicator_sized(90, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->x, (SCREEN_W - 90) / 2);

  // A second desktop with its own work area becomes the current one.
  ASSERT_EQ(vtest::run_process({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                                "0,30,1280,770,200,60,800,700"})
                .exit_code,
            0);
  ASSERT_EQ(
      vtest::run_process({"xprop", "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set", "_NET_CURRENT_DESKTOP", "1"})
          .exit_code,
      0);
  EXPECT_TRUE(vtest::eventually([] {
    const auto g = find_indicator();
    return g && g->x == 200 + (800 - 90) / 2 && g->y == 60;
  })) << "centred in the current desktop's work area";

  ASSERT_EQ(vtest::run_process({"xrdb", "-merge"}, "Xft.dpi: 144\n").exit_code, 0);
  const auto strip = indicator_sized(135, 6);  // R×T at 144 dpi
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->x, 200 + (800 - 135) / 2);
  screenshot("strip_144dpi");

  indicator->set_viewers({"홍길동", "김철수", "이영희"}, true);
  const int open_w = measure_indicator(indicator_label({"홍길동", "김철수", "이영희"}), 144).open_width();
  EXPECT_GT(open_w, measure_indicator(indicator_label({"홍길동", "김철수", "이영희"}), 96).open_width() * 14 / 10);
  ASSERT_TRUE(indicator_sized(open_w, 60 + 15)) << "H+P at 144 dpi";
  screenshot("open_144dpi");
}

// Whether a compositing manager holds its selection on screen 0.
bool compositor_runs() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0;
  XCloseDisplay(d);
  return owned;
}

TEST_F(IndicatorX11Test, HasPerPixelAlphaUnderACompositingManager) {
  vtest::Child compositor({"xcompmgr"});
  ASSERT_TRUE(vtest::eventually(compositor_runs));
  auto indicator = start(QUICK);
  ASSERT_TRUE(indicator);
  indicator->set_viewers(TWO, true);
  const int open_w = measure_indicator(indicator_label(TWO), 96).open_width();
  const auto open = indicator_sized(open_w, 50);
  ASSERT_TRUE(open);
  const auto info = window_info(open->id);
  EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
  EXPECT_NE(info.find("No window shape defined"), std::string::npos) << "not shaped: " << info;
  screenshot("open_composited");
  EXPECT_TRUE(indicator_sized(90, 4));
  screenshot("strip_composited");
}

}  // namespace
}  // namespace helper::x11
