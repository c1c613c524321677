// Watching against the agent's real screen session, fed by a scripted helper whose packets are a real
// H.264 stream from the media encoder; the results checked with ffprobe, ffmpeg and ImageMagick.

#include "peers/watch.hpp"

#include <gtest/gtest.h>

#include "streaming_agent.hpp"
#include "testing/picture_checks.hpp"
#include "testing/temp_dir.hpp"

namespace peers::test {
namespace {

TEST(Watch, DecodesTheSessionsStreamAcknowledgesAndKeepsItForFfprobe) {
  StreamingAgent streaming;
  auto session = streaming.logged_in();
  vtest::TempDir dir("watch-test");
  WatchOptions options{
      .duration = 1500ms, .h264_path = (dir / "screen.h264").string(), .png_path = (dir / "screen.png").string()};
  std::vector<proto::VideoMsg> told;
  options.on_message = [&](const proto::VideoMsg& m) { told.push_back(m); };
  const auto report = watch_screen(session, options);
  ASSERT_TRUE(report) << report.error().text;

  ASSERT_EQ(report->stream_starts, (std::vector<proto::video::StreamStart>{{WIDTH, HEIGHT, streaming.encoder_text}}));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), proto::VideoMsg(report->stream_starts.front()));
  EXPECT_TRUE(report->keyframe_first);
  // Only four frames may be unacknowledged; far more than that arriving means the acknowledgements worked.
  EXPECT_GE(report->frames, 20u);
  EXPECT_EQ(report->decoded, report->frames);
  EXPECT_TRUE(report->decode_errors.empty()) << report->decode_errors.front();
  ASSERT_FALSE(report->stats.empty());
  EXPECT_GT(report->stats.back().fps, 0);
  EXPECT_GT(report->stats.back().kbps, 0u);

  ASSERT_TRUE(report->last_picture);
  const auto& picture = *report->last_picture;
  ASSERT_EQ(picture.width, WIDTH);
  ASSERT_EQ(picture.height, HEIGHT);
  const auto centre = picture.at(RECT_X + RECT_W / 2, RECT_Y + RECT_H / 2);
  EXPECT_NEAR(centre.y, 63, 3);
  EXPECT_NEAR(centre.cb, 102, 3);
  EXPECT_NEAR(centre.cr, 240, 3);
  const auto rgb = vtest::png_pixel(dir / "screen.png", RECT_X + RECT_W / 2, RECT_Y + RECT_H / 2);
  ASSERT_TRUE(rgb);
  EXPECT_NEAR((*rgb)[0], 255, 8);
  EXPECT_NEAR((*rgb)[1], 0, 8);
  EXPECT_NEAR((*rgb)[2], 0, 8);

  const auto probe = vtest::probe_h264(dir / "screen.h264");
  EXPECT_EQ(probe.errors, "");
  EXPECT_EQ(probe.decode_exit, 0);
  for (const std::string& line :
       std::vector<std::string>{"profile=Main", "width=320", "height=240", "color_space=bt709", "color_transfer=bt709",
                                "color_primaries=bt709", "nb_read_frames=" + std::to_string(report->frames)}) {
    EXPECT_TRUE(probe.has(line)) << line;
  }
}

TEST(Watch, WithoutAHelperTheViewerIsToldAndNoPictureIsWritten) {
  AgentHarness agent;
  agent.shared().screen =
      agent::start_screen_session(agent::ScreenSessionSetup{.executor = agent.runtime().executor()});
  agent.start();
  auto session = AgentSession::connect(agent.endpoint(), agent.fingerprint());
  ASSERT_TRUE(session && session->hello("Kim") &&
              session->login(agent::testing::TEST_USER, agent::testing::TEST_PASSWORD));
  vtest::TempDir dir("watch-test");
  const auto report = watch_screen(*session, {.duration = 500ms, .png_path = (dir / "screen.png").string()});
  ASSERT_TRUE(report) << report.error().text;
  ASSERT_EQ(report->unavailable.size(), 1u);
  EXPECT_EQ(report->unavailable.front(),
            (proto::video::Unavailable{proto::ScreenUnavailable::HelperFailed, "도우미를 띄울 수 없음"}));
  EXPECT_EQ(report->frames, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "screen.png"));
}

TEST(Watch, AgentEndingTheConnectionEndsTheWatchWithItsText) {
  StreamingAgent streaming;
  auto session = streaming.logged_in();
  ASSERT_TRUE(streaming.agent.stop());
  const auto report = watch_screen(session, {.duration = 10s});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text, "the agent ended the connection");
}

TEST(Picture, Bt709LimitedRangeToRgb) {
  struct Case {
    Picture::Ycbcr in;
    std::array<std::uint8_t, 3> rgb;
  };
  for (const auto& c : std::vector<Case>{{{235, 128, 128}, {255, 255, 255}},
                                         {{16, 128, 128}, {0, 0, 0}},
                                         {{63, 102, 240}, {255, 0, 0}},
                                         {{32, 240, 118}, {0, 0, 255}},
                                         {{173, 42, 26}, {0, 255, 0}},
                                         {{0, 0, 0}, {0, 77, 0}}}) {
    const Picture p{2, 2, std::vector<std::uint8_t>(4, c.in.y), {c.in.cb}, {c.in.cr}};
    const auto rgb = p.rgb_at(1, 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], c.rgb[i], 1) << int(c.in.y) << " " << i;
  }
}

}  // namespace
}  // namespace peers::test
