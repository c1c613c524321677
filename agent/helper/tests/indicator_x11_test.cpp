// The indicator window on an Xvfb of its own: its place and size, its button, the DPI, and coming back after
// its connection was killed. Screenshots of each state are kept beside the test program.

#include "x11/indicator_x11.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {
namespace {

struct Geometry {
  std::string id;
  int w = 0, h = 0, x = 0, y = 0;
};

// The indicator in `xwininfo -root -tree`, found by its title.
std::optional<Geometry> find_indicator() {
  const auto tree = vtest::run_process({"xwininfo", "-root", "-tree"});
  static const std::regex line(R"((0x[0-9a-f]+) "[^"]*원격 접속 중": \(\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
  std::smatch m;
  if (!std::regex_search(tree.out, m, line)) return std::nullopt;
  return Geometry{m[1], std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
}

bool is_viewable(const std::string& id) {
  return vtest::run_process({"xwininfo", "-id", id}).out.find("IsViewable") != std::string::npos;
}

// The indicator once it shows, with its geometry read after it was seen mapped.
std::optional<Geometry> shown_indicator(const std::string& not_id = "") {
  std::optional<Geometry> g;
  if (!vtest::eventually([&] {
        g = find_indicator();
        return g && g->id != not_id && is_viewable(g->id);
      })) {
    return std::nullopt;
  }
  return find_indicator();
}

std::optional<std::pair<int, int>> button_centre(const std::string& id) {
  const auto out = vtest::run_process({"xprop", "-id", id, "_PELLOQUARDEN_BUTTON"}).out;
  const auto eq = out.find("= ");
  if (eq == std::string::npos) return std::nullopt;
  const auto packed = std::stoul(out.substr(eq + 2));
  return std::pair<int, int>(int(packed & 0xFFFF), int(packed >> 16));
}

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "indicator_screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

void screenshot(const std::string& name) {
  const auto path = screenshot_dir() / (name + ".png");
  const auto r = vtest::run_process({"import", "-window", "root", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

struct IndicatorX11Test : ::testing::Test {
  vtest::Child xvfb{{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}};
  std::atomic<int> clicks{0};

  void SetUp() override {
    const auto display = vtest::xvfb_display(xvfb);
    ASSERT_TRUE(display);
    ::setenv("DISPLAY", display->c_str(), 1);
    ASSERT_EQ(
        vtest::run_process({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,30,1280,770"})
            .exit_code,
        0);
  }
  std::unique_ptr<Indicator> start() {
    auto started = start_indicator_thread([this] { ++clicks; });
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }
};

TEST_F(IndicatorX11Test, ShowsTheViewersAtTheTopCentreAndItsButtonDisconnects) {
  auto indicator = start();
  ASSERT_TRUE(indicator);
  EXPECT_FALSE(find_indicator() && is_viewable(find_indicator()->id)) << "no names, nothing shown";
  indicator->set_viewers({"홍길동", "김철수"}, true);
  const auto g = shown_indicator();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->h, 40 + 10) << "H + P at 96 dpi";
  EXPECT_EQ(g->y, 30) << "the work area's top";
  EXPECT_EQ(g->x, (1280 - g->w) / 2);
  EXPECT_GT(g->w, 200);
  screenshot("open_96dpi");

  std::optional<std::pair<int, int>> centre;
  ASSERT_TRUE(vtest::eventually([&] { return (centre = button_centre(g->id)).has_value(); }));
  EXPECT_GT(centre->first, g->w / 2) << "the button is on the right";
  EXPECT_EQ(vtest::run_process({"xdotool", "mousemove", std::to_string(g->x + centre->first),
                                std::to_string(g->y + centre->second), "click", "1"})
                .exit_code,
            0);
  EXPECT_TRUE(vtest::eventually([&] { return clicks == 1; }));
  EXPECT_EQ(
      vtest::run_process({"xdotool", "mousemove", std::to_string(g->x + 12), std::to_string(g->y + 20), "click", "1"})
          .exit_code,
      0);
  EXPECT_EQ(clicks, 1) << "a click beside the button is no disconnect";

  indicator->set_viewers({}, false);
  EXPECT_TRUE(vtest::eventually([&] { return !is_viewable(g->id); })) << "an empty list hides it";
}

TEST_F(IndicatorX11Test, ComesBackWhenItsConnectionIsKilledAndFollowsTheDpi) {
  auto indicator = start();
  ASSERT_TRUE(indicator);
  indicator->set_viewers({"홍길동"}, true);
  const auto g = shown_indicator();
  ASSERT_TRUE(g);
  ASSERT_EQ(vtest::run_process({"xdotool", "windowkill", g->id}).exit_code, 0);
  // The server may hand the new connection the same ids, so the proof is a window that still follows the list.
  indicator->set_viewers({"홍길동", "김철수", "이영희"}, false);
  std::optional<Geometry> back;
  ASSERT_TRUE(vtest::eventually([&] {
    back = find_indicator();
    return back && back->w > g->w && is_viewable(back->id);
  })) << "a window again after the kill";
  EXPECT_EQ(back->y, 30);
  screenshot("after_windowkill");

  ASSERT_EQ(vtest::run_process({"xrdb", "-merge"}, "Xft.dpi: 144\n").exit_code, 0);
  ASSERT_TRUE(vtest::eventually([&] {
    auto now = find_indicator();
    return now && now->h == 60 + 15;
  })) << "H + P at 144 dpi";
  screenshot("open_144dpi");
}

}  // namespace
}  // namespace helper::x11
