// Watching against the agent's real screen session, fed by a scripted helper whose packets are a real
// H.264 stream from the media encoder; the results checked with ffprobe, ffmpeg and ImageMagick.

#include "peers/watch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/screen_session.hpp"
#include "agent_harness.hpp"
#include "media/h264_encoder.hpp"
#include "screen_fake_helper.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace peers::test {
namespace {

using namespace std::chrono_literals;
using agent::testing::AgentHarness;

constexpr std::uint32_t WIDTH = 320;
constexpr std::uint32_t HEIGHT = 240;
// A red rectangle (BT.709 limited range: Y 63, Cb 102, Cr 240) on grey, and a white bar that moves under it
// so that every picture differs from the one before.
constexpr std::uint32_t RECT_X = 100, RECT_Y = 60, RECT_W = 120, RECT_H = 100;

struct MovingPicture {
  media::H264Encoder encoder;
  std::vector<std::uint8_t> bgra = std::vector<std::uint8_t>(std::size_t(WIDTH) * HEIGHT * 4);
  std::uint32_t frame = 0;

  void paint() {
    const std::uint32_t bar = (frame * 8) % WIDTH;
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
      for (std::uint32_t x = 0; x < WIDTH; ++x) {
        std::uint8_t* px = &bgra[(std::size_t(y) * WIDTH + x) * 4];
        const bool in_rect = x >= RECT_X && x < RECT_X + RECT_W && y >= RECT_Y && y < RECT_Y + RECT_H;
        const bool in_bar = y >= 200 && x >= bar && x < bar + 16;
        const std::uint8_t grey = in_bar ? 255 : 96;
        px[0] = in_rect ? 0 : grey;
        px[1] = in_rect ? 0 : grey;
        px[2] = in_rect ? 255 : grey;
        px[3] = 255;
      }
    }
    ++frame;
  }

  proto::Bytes next(bool keyframe) {
    paint();
    const media::FrameView view{WIDTH, HEIGHT, WIDTH * 4, media::PixelFormat::Bgra, bgra};
    auto out = media::encode_frame(encoder, view, keyframe);
    proto::Bytes data;
    if (!out) {
      ADD_FAILURE() << out.error().display();
      return data;
    }
    for (const auto& f : *out) data.insert(data.end(), f.data.begin(), f.data.end());
    return data;
  }
};

// An agent whose screen session runs a helper that streams the moving picture at 30 frames a second.
struct StreamingAgent {
  AgentHarness agent;
  std::shared_ptr<agent::screen::test::HelperScript> script = std::make_shared<agent::screen::test::HelperScript>();
  std::string encoder_text;

  StreamingAgent() {
    auto encoder = media::new_h264_encoder({WIDTH, HEIGHT, 1000, 30}, {.software_threads = 1});
    if (!encoder) {
      ADD_FAILURE() << encoder.error().display();
      std::abort();
    }
    encoder_text = encoder->description();
    auto picture = std::make_shared<MovingPicture>(MovingPicture{std::move(*encoder)});
    script->fps = 30;
    script->header = {WIDTH, HEIGHT, encoder_text};
    script->packet = [picture](bool keyframe) { return picture->next(keyframe); };
    agent::ScreenSessionParams params;
    params.stats_period = 200ms;
    agent.shared().screen = agent::start_screen_session(
        agent::ScreenSessionSetup{.executor = agent.runtime().executor(),
                                  .launcher = std::make_shared<agent::screen::test::FakeLauncher>(script),
                                  .params = params});
    agent.start();
  }

  AgentSession logged_in() {
    auto session = AgentSession::connect(agent.endpoint(), agent.fingerprint());
    if (!session || !session->hello("Kim") ||
        !session->login(agent::testing::TEST_USER, agent::testing::TEST_PASSWORD)) {
      ADD_FAILURE() << "no log-in";
      std::abort();
    }
    return std::move(*session);
  }
};

std::array<int, 3> png_pixel(const std::filesystem::path& png, std::uint32_t x, std::uint32_t y) {
  // ImageMagick's own reading of the file: "0,0: (255,0,0)  #FF0000  srgb(255,0,0)".
  const auto out = vtest::run_process(
      {"convert", png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
  std::array<int, 3> rgb{-1, -1, -1};
  const auto open = out.out.find("\n0,0: (");
  if (open == std::string::npos ||
      std::sscanf(out.out.c_str() + open + 7, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3) {
    ADD_FAILURE() << out.out << out.err;
  }
  return rgb;
}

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
  const auto rgb = png_pixel(dir / "screen.png", RECT_X + RECT_W / 2, RECT_Y + RECT_H / 2);
  EXPECT_NEAR(rgb[0], 255, 8);
  EXPECT_NEAR(rgb[1], 0, 8);
  EXPECT_NEAR(rgb[2], 0, 8);

  const auto probed = vtest::run_process({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                          "stream=profile,width,height,color_space,color_transfer,color_primaries,"
                                          "nb_read_frames",
                                          "-of", "default=nw=1", (dir / "screen.h264").string()});
  EXPECT_EQ(probed.err, "");
  for (const std::string& line :
       std::vector<std::string>{"profile=Main", "width=320", "height=240", "color_space=bt709", "color_transfer=bt709",
                                "color_primaries=bt709", "nb_read_frames=" + std::to_string(report->frames)}) {
    EXPECT_NE(probed.out.find(line + "\n"), std::string::npos) << line << " in\n" << probed.out;
  }
  const auto decoded =
      vtest::run_process({"ffmpeg", "-v", "error", "-i", (dir / "screen.h264").string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.err, "");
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
