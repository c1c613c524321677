#pragma once

// The indicator as other X clients see it (xwininfo, xprop, xdotool), an Xvfb of a test's own, and
// screenshots kept beside the test program for a person to look at.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace helper::x11::test {

// Starts as the display of this process; `extra` are further server options.
inline std::vector<std::string> xvfb_command(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-noreset",   "-nolisten",
                                   "tcp",  "-screen",    "0", "1280x800x24"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}
// Points DISPLAY at the started server and sets a work area below a 30-pixel panel.
inline ::testing::AssertionResult use_display(vtest::Child& xvfb) {
  const auto display = vtest::use_xvfb_display(xvfb);
  if (!display) return ::testing::AssertionFailure() << display.error();
  const auto set =
      vtest::run_process({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,30,1280,770"});
  if (set.exit_code != 0) return ::testing::AssertionFailure() << "xprop could not set the work area: " << set.err;
  return ::testing::AssertionSuccess();
}
inline constexpr int SCREEN_W = 1280;
inline constexpr int AREA_TOP = 30;

struct Geometry {
  std::string id;
  int w = 0, h = 0, x = 0, y = 0;
  bool operator==(const Geometry&) const = default;
};

// The indicator in `xwininfo -root -tree`, found by its title.
inline std::optional<Geometry> find_indicator() {
  const auto tree = vtest::run_process({"xwininfo", "-root", "-tree"});
  static const std::regex line(R"((0x[0-9a-f]+) "[^"]*원격 접속 중": \(\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
  std::smatch m;
  if (!std::regex_search(tree.out, m, line)) return std::nullopt;
  return Geometry{m[1], std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
}

inline bool is_viewable(const std::string& id) {
  return vtest::run_process({"xwininfo", "-id", id}).out.find("IsViewable") != std::string::npos;
}

// The indicator once it shows, with its geometry read after it was seen mapped.
inline std::optional<Geometry> shown_indicator(const std::string& not_id = "") {
  std::optional<Geometry> g;
  if (!vtest::eventually([&] {
        g = find_indicator();
        return g && g->id != not_id && is_viewable(g->id);
      })) {
    return std::nullopt;
  }
  return find_indicator();
}

inline std::optional<std::pair<int, int>> button_centre(const std::string& id) {
  const auto out = vtest::run_process({"xprop", "-id", id, "_PELLOQUARDEN_BUTTON"}).out;
  const auto eq = out.find("= ");
  if (eq == std::string::npos) return std::nullopt;
  const auto packed = std::stoul(out.substr(eq + 2));
  return std::pair<int, int>(int(packed & 0xFFFF), int(packed >> 16));
}

inline std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "indicator_screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// The window once it shows at `w`×`h`.
inline std::optional<Geometry> indicator_sized(int w, int h) {
  std::optional<Geometry> g;
  if (!vtest::eventually([&] {
        g = find_indicator();
        return g && g->w == w && g->h == h && is_viewable(g->id);
      })) {
    ADD_FAILURE() << "no indicator of " << w << "x" << h << "; last seen " << (g ? g->w : 0) << "x" << (g ? g->h : 0);
    return std::nullopt;
  }
  return g;
}

inline std::string window_info(const std::string& id) {
  return vtest::run_process({"xwininfo", "-shape", "-id", id}).out;
}

inline bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vtest::run_process(argv).exit_code == 0;
}

// Clicks the window's button. The pointer rests on the window first and the button is read once the window is
// open under it: on a slow machine the window may have folded while the test waited, and a hover opens it again.
inline bool click_indicator_button() {
  const auto now = find_indicator();
  if (!now || !xdotool({"mousemove", std::to_string(now->x + now->w / 2), std::to_string(now->y + 1)})) return false;
  std::optional<Geometry> open;
  std::optional<std::pair<int, int>> centre;
  if (!vtest::eventually([&] {
        open = find_indicator();
        return open && open->h == 50 && (centre = button_centre(open->id)).has_value();
      })) {
    return false;
  }
  return xdotool(
      {"mousemove", std::to_string(open->x + centre->first), std::to_string(open->y + centre->second), "click", "1"});
}

inline std::filesystem::path screenshot(const std::string& name) {
  const auto path = screenshot_dir() / (name + ".png");
  const auto r = vtest::run_process({"import", "-window", "root", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return path;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The colour of one pixel of a screenshot, as ImageMagick reads it.
inline std::optional<Rgb> pixel(const std::filesystem::path& png, int x, int y) {
  const auto out = vtest::run_process({"convert", png.string(), "-crop",
                                       "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"})
                       .out;
  static const std::regex colour(R"(0,0: \((\d+),(\d+),(\d+)\))");
  std::smatch m;
  if (!std::regex_search(out, m, colour)) return std::nullopt;
  return Rgb{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// Within 2 of `want` in every channel (antialiasing and rounding aside).
inline ::testing::AssertionResult colour_near(const std::filesystem::path& png, int x, int y, Rgb want) {
  const auto got = pixel(png, x, y);
  if (!got) return ::testing::AssertionFailure() << "no pixel " << x << "," << y << " in " << png;
  if (std::abs(got->r - want.r) <= 2 && std::abs(got->g - want.g) <= 2 && std::abs(got->b - want.b) <= 2) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is (" << got->r << "," << got->g << ","
                                       << got->b << "), not (" << want.r << "," << want.g << "," << want.b << ")";
}

// Screenshots named `name` until one has `want` at x, y (the window draws on its own thread).
inline ::testing::AssertionResult shows_colour(const std::string& name, int x, int y, Rgb want) {
  auto last = ::testing::AssertionFailure();
  (void)vtest::eventually([&] { return static_cast<bool>(last = colour_near(screenshot(name), x, y, want)); });
  return last;
}

}  // namespace helper::x11::test
