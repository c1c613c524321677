#pragma once

// An agent whose real screen session runs a scripted helper streaming a real H.264 picture from the media
// encoder at 30 frames a second: a red rectangle on grey with a white bar moving under it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/screen_session.hpp"
#include "agent_harness.hpp"
#include "media/h264_encoder.hpp"
#include "peers/viewer.hpp"
#include "screen_fake_helper.hpp"

namespace peers::test {

using namespace std::chrono_literals;
using agent::testing::AgentHarness;

inline constexpr std::uint32_t WIDTH = 320;
inline constexpr std::uint32_t HEIGHT = 240;
// The rectangle is red: BT.709 limited range Y 63, Cb 102, Cr 240. The bar makes every picture differ.
inline constexpr std::uint32_t RECT_X = 100, RECT_Y = 60, RECT_W = 120, RECT_H = 100;

// The picture, painted anew for every packet.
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

}  // namespace peers::test
