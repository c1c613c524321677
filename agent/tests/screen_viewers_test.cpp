// Two viewers over real agent connections share one scripted helper that streams at 30 frames a second.

#include <gtest/gtest.h>

#include "agent/screen_session.hpp"
#include "agent_harness.hpp"
#include "runtime/race.hpp"
#include "screen/pacing.hpp"
#include "screen_fake_helper.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using screen::test::FakeLauncher;
using screen::test::HelperScript;
using testing::AgentHarness;
using testing::TestClient;
namespace video = proto::video;

struct ViewerTally {
  int frames = 0;
  int keyframes = 0;
  int most_between_acks = 0;  // frames that arrived between two acknowledgements
};

// Reads until `until`, acknowledging every frame at once, or only every `ack_every` (on whatever arrives next).
asio::awaitable<ViewerTally> watch(TestClient* client, std::chrono::steady_clock::time_point until,
                                   std::chrono::milliseconds ack_every) {
  ViewerTally tally;
  const auto start_view = proto::encode_video_msg(video::StartView{});
  (void)co_await client->send_frame(proto::Channel::Video, start_view);
  auto last_ack = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> last_seq;
  int since_ack = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = co_await client->read();
    if (!frame) break;
    if (frame->channel != proto::Channel::Video) continue;
    auto msg = proto::decode_video_msg(frame->payload);
    if (!msg) break;
    if (const auto* vf = std::get_if<video::VideoFrame>(&*msg)) {
      ++tally.frames;
      tally.keyframes += vf->keyframe;
      last_seq = vf->seq;
      tally.most_between_acks = std::max(tally.most_between_acks, ++since_ack);
    }
    const auto now = std::chrono::steady_clock::now();
    if (last_seq && now - last_ack >= ack_every) {
      const auto ack = proto::encode_video_msg(video::Ack{*last_seq});
      (void)co_await client->send_frame(proto::Channel::Video, ack);
      last_seq.reset();
      last_ack = now;
      since_ack = 0;
    }
  }
  co_return tally;
}

TEST(ScreenViewers, SlowViewerIsSetAsideWhileTheOtherKeepsPace) {
  AgentHarness agent;
  auto script = std::make_shared<HelperScript>();
  script->fps = 30;
  ScreenSessionParams params;
  params.stats_period = 200ms;  // the Stats wake the slow viewer's reads
  params.lag_limit = 250ms;     // shorter than the slow viewer's 500 ms between acknowledgements
  agent.shared().screen = start_screen_session(ScreenSessionSetup{
      .executor = agent.runtime().executor(), .launcher = std::make_shared<FakeLauncher>(script), .params = params});
  agent.start();
  const auto tallies = agent.run([&]() -> asio::awaitable<std::pair<ViewerTally, ViewerTally>> {
    auto fast = co_await testing::logged_in_client(agent.endpoint());
    auto slow = co_await testing::logged_in_client(agent.endpoint());
    if (!fast || !slow) co_return std::pair<ViewerTally, ViewerTally>{};
    const auto until = std::chrono::steady_clock::now() + 3s;
    auto fast_watch = watch(&*fast, until, 0ms);
    auto slow_watch = watch(&*slow, until, 500ms);
    auto [fast_tally, slow_tally] = co_await rt::all_of(std::move(fast_watch), std::move(slow_watch));
    co_return std::pair{fast_tally, slow_tally};
  });
  const auto& [fast, slow] = tallies;
  EXPECT_LE(slow.most_between_acks, int(screen::FRAME_WINDOW));
  EXPECT_GT(fast.frames, 2 * slow.frames);
  EXPECT_GE(fast.frames, 30);
  // Each time the slow one caught up it waited for a keyframe, which was asked for and came.
  EXPECT_GE(slow.keyframes, 2);
}

}  // namespace
}  // namespace agent
