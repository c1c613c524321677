// The picture from end to end on an Xvfb of the test's own: a fixture client paints a rectangle and animates a
// strip below it; the host's agent starts the real helper as the window does, and the viewer program watches
// through the stand-in relay and the host's bridge. The stream is checked with ffprobe and ffmpeg, the picture
// with ImageMagick.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "attended_host.hpp"
#include "testing/child.hpp"
#include "testing/picture_checks.hpp"
#include "testing/temp_dir.hpp"

namespace qx_host::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds LONG_WAIT = 30s;  // a guard, not a timing

constexpr int SCREEN_W = 1280, SCREEN_H = 720;
constexpr int RECT_X = 200, RECT_Y = 150, RECT_W = 400, RECT_H = 300;
constexpr std::array<int, 3> RECT_RGB{0x30, 0x80, 0xE0};

class WatchX11 : public ::testing::Test {
 protected:
  vtest::Child xvfb{{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                     std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24"}};
  std::optional<AttendedHost> host;
  vtest::TempDir dir{"watch-x11"};

  void SetUp() override {
    // The helper inherits the agent's environment, as it does under the window.
    const auto display = vtest::use_xvfb_display(xvfb);
    ASSERT_TRUE(display) << display.error();
    host.emplace(VANTRESKA_EXE);
  }

  // The viewer program's watch for `seconds`, the customer consenting; its output lines.
  std::vector<std::string> watch(double seconds) {
    const auto& relay = host->relay();
    vtest::Child viewer({VIEWER_PROGRAM, "--relay", relay.address(), "--fingerprint", relay.fingerprint(), "--number",
                         host->number(LONG_WAIT), "--name", "Kim", "watch", "--seconds", std::to_string(seconds),
                         "--h264", (dir / "screen.h264").string(), "--png", (dir / "screen.png").string()});
    EXPECT_TRUE(host->consent(LONG_WAIT));
    const auto out = viewer.finish(LONG_WAIT + std::chrono::milliseconds(long(seconds * 1000)));
    EXPECT_EQ(viewer.exit_code(), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

std::vector<int> stats_fps(const std::vector<std::string>& lines) {
  static const std::regex stats(R"(stats ([0-9]+) fps [0-9]+ kbps [0-9]+ ms)");
  std::vector<int> fps;
  std::smatch m;
  for (const auto& line : lines) {
    if (std::regex_match(line, m, stats)) fps.push_back(std::stoi(m[1]));
  }
  return fps;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

TEST_F(WatchX11, RectangleInTheDecodedPictureThirtyFramesASecondAndAStreamFfprobeAccepts) {
  vtest::Child paint({PAINT_FIXTURE, std::to_string(RECT_X), std::to_string(RECT_Y), std::to_string(RECT_W),
                      std::to_string(RECT_H), "3080E0", "--animate"});
  ASSERT_TRUE(paint.wait_for_line("painted"));

  const auto lines = watch(6);
  const auto all = joined(lines);
  // The header names the monitor's size.
  const auto header = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("stream "); });
  ASSERT_NE(header, lines.end()) << all;
  EXPECT_TRUE(header->starts_with("stream " + std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + " ")) << all;
  std::smatch tally;
  ASSERT_TRUE(
      std::regex_match(lines.back(), tally, std::regex(R"(frames ([0-9]+) keyframes ([0-9]+) decoded \1 errors 0)")))
      << all;
  const int frames = std::stoi(tally[1]);
  EXPECT_GE(frames, 100) << all;
  EXPECT_GE(std::stoi(tally[2]), 1);

  // The first window with frames holds the start of the stream; every later one is a whole second of
  // animation, 29 to 31 frames on a machine with room. Each capture is paced from the end of the one before, so
  // the grab's own time and late wake-ups stretch the interval: on a machine busy with other tests the typical
  // window says 25 to 28. Never more than the requested 30 (31 with the window's rounding).
  auto fps = stats_fps(lines);
  const auto started = std::find_if(fps.begin(), fps.end(), [](int f) { return f > 0; });
  ASSERT_NE(started, fps.end()) << all;
  fps.erase(fps.begin(), started + 1);
  ASSERT_GE(fps.size(), 3u) << all;
  for (const int f : fps) {
    EXPECT_GE(f, 20) << all;
    EXPECT_LE(f, 31) << all;
  }
  std::sort(fps.begin(), fps.end());
  EXPECT_GE(fps[fps.size() / 2], 24) << all;

  const auto rgb = vtest::png_pixel(dir / "screen.png", RECT_X + RECT_W / 2, RECT_Y + RECT_H / 2);
  ASSERT_TRUE(rgb);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*rgb)[i], RECT_RGB[i], 6) << i;

  const auto probe = vtest::probe_h264(dir / "screen.h264");
  EXPECT_EQ(probe.errors, "");
  EXPECT_EQ(probe.decode_exit, 0);
  for (const std::string& line :
       std::vector<std::string>{"profile=Main", "width=" + std::to_string(SCREEN_W),
                                "height=" + std::to_string(SCREEN_H), "color_space=bt709", "color_transfer=bt709",
                                "color_primaries=bt709", "nb_read_frames=" + std::to_string(frames)}) {
    EXPECT_TRUE(probe.has(line)) << line;
  }
}

}  // namespace
}  // namespace qx_host::test
