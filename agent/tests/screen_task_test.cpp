#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <thread>

#include "agent/helper_launcher.hpp"
#include "agent/screen_session.hpp"
#include "helper_link/helper_connection.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_scope.hpp"
#include "screen/screen_session.hpp"
#include "screen/screen_texts.hpp"
#include "screen_fake_helper.hpp"
#include "screen_viewer_inbox.hpp"
#include "testing/eventually.hpp"

namespace agent {
namespace {

using screen::test::FakeLauncher;
using screen::test::HelperScript;
using screen::test::ViewerInbox;

using namespace std::chrono_literals;
namespace video = proto::video;
namespace input = proto::input;
namespace to_helper = proto::agent_to_helper;

ScreenSessionParams quick_params() {
  ScreenSessionParams p;
  p.relaunch_base = 20ms;
  p.idle_stop = 100ms;
  return p;
}

class ScreenTask : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .thread_name = "screen-test"}};
  std::shared_ptr<HelperScript> script = std::make_shared<HelperScript>();

  std::shared_ptr<ScreenSessionHandle> start(std::shared_ptr<const HelperLauncher> launcher,
                                             std::shared_ptr<const std::atomic<bool>> hold = nullptr) {
    return start_screen_session(ScreenSessionSetup{.executor = runtime.executor(),
                                                   .launcher = std::move(launcher),
                                                   .params = quick_params(),
                                                   .input_hold = std::move(hold)});
  }
  std::pair<std::unique_ptr<ScreenViewer>, ViewerInbox> join(ScreenSessionHandle& handle, const std::string& name) {
    auto [tx, rx] = OutgoingQueue::make(256);
    return {handle.join(name, std::move(tx)), ViewerInbox{std::move(rx), {}}};
  }
};

TEST_F(ScreenTask, HelperStreamsRestartsAfterItDiesAndStopsWhenIdle) {
  auto handle = start(std::make_shared<FakeLauncher>(script));
  auto [viewer, inbox] = join(*handle, "kim");
  ASSERT_TRUE(vtest::eventually([&] { return script->launches == 1; }));
  viewer->control(video::StartView{});
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::VideoFrame>().empty(); }));
  EXPECT_EQ(inbox.of<video::StreamStart>(), (std::vector{video::StreamStart{640, 480, "fake"}}));
  EXPECT_EQ(script->messages_of<to_helper::ViewersAlert>(), (std::vector{to_helper::ViewersAlert{{"kim"}}}));
  EXPECT_EQ(script->messages_of<to_helper::Start>(), (std::vector{to_helper::Start{30, 4000}}));

  script->kill();
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::Unavailable>().empty(); }));
  EXPECT_EQ(inbox.of<video::Unavailable>(),
            (std::vector{video::Unavailable{proto::ScreenUnavailable::HelperFailed, "unexpected end of stream"}}));
  ASSERT_TRUE(vtest::eventually([&] { return inbox.of<video::StreamStart>().size() == 2; }));
  EXPECT_EQ(script->launches, 2);

  viewer->release();
  ASSERT_TRUE(vtest::eventually([&] { return script->ended == 2; }));
}

TEST_F(ScreenTask, WithoutALauncherTheScreenIsUnavailableOnce) {
  auto handle = start(nullptr);
  auto [viewer, inbox] = join(*handle, "kim");
  viewer->control(video::StartView{});
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::Unavailable>().empty(); }));
  std::this_thread::sleep_for(200ms);  // several retries go by; none repeats the report
  EXPECT_EQ(
      inbox.of<video::Unavailable>(),
      (std::vector{video::Unavailable{proto::ScreenUnavailable::HelperFailed, std::string(screen::NO_LAUNCHER)}}));
  viewer->release();
}

TEST_F(ScreenTask, HeldInputLetsReleasesPassAndStopViewReleasesFirst) {
  auto hold = std::make_shared<std::atomic<bool>>(true);
  auto handle = start(std::make_shared<FakeLauncher>(script), hold);
  auto [viewer, inbox] = join(*handle, "kim");
  viewer->control(video::StartView{});
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::VideoFrame>().empty(); }));

  const input::Key a_down{30, false, 0x41, true};
  const input::Key a_up{30, false, 0x41, false};
  const input::Key b_down{48, false, 0x42, true};
  viewer->input(input::MouseMove{1, 1});
  viewer->input(a_down);
  viewer->input(a_up);
  viewer->input(input::CtrlAltDel{});
  hold->store(false);
  viewer->input(b_down);
  viewer->control(video::StopView{});
  ASSERT_TRUE(vtest::eventually([&] { return !script->messages_of<to_helper::Stop>().empty(); }));

  std::vector<proto::AgentToHelper> tail;
  for (const auto& m : script->messages()) {
    if (std::holds_alternative<to_helper::InputEvent>(m) || std::holds_alternative<to_helper::Stop>(m)) {
      tail.push_back(m);
    }
  }
  const input::Key b_up{48, false, 0x42, false};
  EXPECT_EQ(tail, (std::vector<proto::AgentToHelper>{to_helper::InputEvent{a_up}, to_helper::InputEvent{b_down},
                                                     to_helper::InputEvent{b_up}, to_helper::Stop{}}));
  viewer->release();
}

struct Unheard final : helper_link::HelperPipeSink {
  bool message(std::uint64_t, proto::HelperToAgent) override { return true; }
  void failed(std::uint64_t, std::string) override {}
};

// The keys a viewer held stay down on the PC when its helper is killed before it lets go of them: so a released
// helper still gets every message queued for it, then the end of its pipe, and can end by itself. The end of
// the whole session (its scope cancelled) releases it the same way.
TEST_F(ScreenTask, ReleasedHelperGetsWhatWasQueuedThenTheEndOfItsPipe) {
  for (const bool session_ends : {false, true}) {
    SCOPED_TRACE(session_ends ? "the session ends" : "the helper is released");
    auto seen = std::make_shared<HelperScript>();
    const auto strand = asio::make_strand(runtime.executor());
    HelperPipe agent_end(strand);
    auto helper_end = std::make_shared<HelperPipe>(strand);
    asio::local::connect_pair(agent_end, *helper_end);
    rt::spawn(strand, screen::test::fake_helper(helper_end, seen));
    auto scope = std::make_unique<rt::TaskScope>();
    auto connection =
        helper_link::attach_helper(*scope, HelperProcess{std::nullopt, std::nullopt, std::move(agent_end)},
                                   std::make_shared<Unheard>(), 1, helper_link::HelperPipeTimings{20s, 20s});

    std::vector<proto::AgentToHelper> queued;
    for (const std::uint16_t scan : {0x1d, 0x38, 0x1e}) {
      queued.push_back(to_helper::InputEvent{input::Key{scan, scan == 0x38, 0, false}});
      connection.send(queued.back());
    }
    if (session_ends) scope.reset();
    {
      const auto released = std::move(connection);
    }

    ASSERT_TRUE(vtest::eventually([&] { return seen->ended == 1; }));
    EXPECT_EQ(seen->messages(), queued);
  }
}

}  // namespace
}  // namespace agent
