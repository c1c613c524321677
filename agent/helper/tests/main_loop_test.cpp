// The main loop over a socket pair with a fake desktop: replies on the pipe, what the parts tell by themselves,
// the ends and their results, and the order of the shutdown.

#include "main_loop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "fake_desktop.hpp"
#include "proto/frame.hpp"
#include "testing/run.hpp"

namespace helper {
namespace {

namespace a2h = proto::agent_to_helper;
namespace h2a = proto::helper_to_agent;

struct Loop {
  asio::io_context io;
  std::shared_ptr<testing::FakeDesktopState> state = std::make_shared<testing::FakeDesktopState>();
  Pipe agent{io};
  std::optional<LoopResult> result;

  explicit Loop(CoreSettings settings = {}, std::function<void(testing::FakeDesktopState&)> prepare = {}) {
    if (prepare) prepare(*state);
    auto helper_end = std::make_shared<Pipe>(io);
    asio::local::connect_pair(agent, *helper_end);
    asio::co_spawn(io, run_helper_loop(helper_end, std::make_shared<testing::FakeDesktop>(state), settings),
                   [this](std::exception_ptr e, LoopResult r) {
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
  }
};

// Runs `task` to its end while the loop keeps running beside it.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return future.get();
}

asio::awaitable<bool> send(Pipe& pipe, proto::AgentToHelper msg) {
  const auto payload = proto::encode_agent_msg(msg);
  auto written = co_await proto::write_frame(pipe, proto::Channel::Control, payload);
  co_return written.has_value();
}

asio::awaitable<std::optional<proto::HelperToAgent>> receive(Pipe& pipe) {
  auto frame = co_await proto::read_frame(pipe, proto::MAX_FRAME);
  if (!frame || frame->channel != proto::Channel::Control) co_return std::nullopt;
  auto msg = proto::decode_helper_msg(frame->payload);
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

TEST(MainLoopTest, PrivacyRoundTripThenTheAgentsCloseEndsItCleanly) {
  Loop l;
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::Start{30, 1000})));
  EXPECT_EQ(drive(l.io, receive(l.agent)),
            proto::HelperToAgent(h2a::Unavailable{proto::ScreenUnavailable::HelperFailed,
                                                  "원격 접속 중 표시가 없어 화면을 보내지 않음"}));
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::ViewersAlert{{"a"}})));
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::SetPrivacy{false, true})));
  EXPECT_EQ(drive(l.io, receive(l.agent)), proto::HelperToAgent(h2a::PrivacyState{false, true, std::nullopt}));

  l.agent.close();
  l.io.restart();
  l.io.run();
  ASSERT_TRUE(l.result);
  EXPECT_TRUE(*l.result);
  const auto& log = l.state->log;
  const auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  EXPECT_LT(at("lock off"), at("indicator closed")) << "unlock first";
  EXPECT_LT(at("indicator closed"), at("clipboard closed"));
}

TEST(MainLoopTest, ClicksAndClipboardChangesGoToTheAgent) {
  Loop l;
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::ViewersAlert{{"a"}})));
  vtest::settle(l.io);
  ASSERT_TRUE(l.state->indicator_disconnect);
  l.state->indicator_disconnect();
  EXPECT_EQ(drive(l.io, receive(l.agent)), proto::HelperToAgent(h2a::DisconnectAll{}));
  l.state->clipboard_change("복사");
  EXPECT_EQ(drive(l.io, receive(l.agent)), proto::HelperToAgent(h2a::ClipboardText{"복사"}));
  (void)l.state->capture_outbox->try_push(h2a::Unavailable{proto::ScreenUnavailable::NoDisplay, "x"});
  EXPECT_EQ(drive(l.io, receive(l.agent)),
            proto::HelperToAgent(h2a::Unavailable{proto::ScreenUnavailable::NoDisplay, "x"}));
}

asio::awaitable<bool> send_video_frame(Pipe& pipe) {
  const std::vector<std::uint8_t> payload = {1};
  auto written = co_await proto::write_frame(pipe, proto::Channel::Video, payload);
  co_return written.has_value();
}

TEST(MainLoopTest, InvalidDataAndAClosedCaptureEndItWithTheirTexts) {
  {
    Loop l;
    EXPECT_TRUE(drive(l.io, send_video_frame(l.agent)));
    l.io.restart();
    l.io.run();
    ASSERT_TRUE(l.result);
    EXPECT_EQ(*l.result,
              LoopResult(std::unexpected(std::string("파이프 메시지 형식 위반: 도우미 파이프에 Video 채널 프레임"))));
  }
  {
    Loop l;
    vtest::settle(l.io);
    l.state->capture_outbox.reset();  // the capture's only sender: its queue closes
    l.io.restart();
    l.io.run();
    ASSERT_TRUE(l.result);
    EXPECT_EQ(*l.result, LoopResult(std::unexpected(std::string("캡처 스레드가 끝남"))));
  }
}

TEST(MainLoopTest, ALockAnswerThatNeverComesIsARefusalAtItsDeadlineWhileTheLoopGoesOn) {
  Loop l(CoreSettings{.lock_wait = std::chrono::milliseconds(200)},
         [](testing::FakeDesktopState& s) { s.lock_answers = false; });
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::ViewersAlert{{"a"}})));
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::SetPrivacy{false, true})));
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::SetClipboard{"뒤"})));
  const auto answer = drive(l.io, receive(l.agent));
  EXPECT_EQ(answer, proto::HelperToAgent(h2a::PrivacyState{
                        false, false, "서버의 키보드 · 마우스를 잠그지 못했습니다(관리자 권한이 필요합니다)"}));
  const auto& log = l.state->log;
  EXPECT_NE(std::find(log.begin(), log.end(), "clipboard text 뒤"), log.end()) << "handled while the answer was due";
}

TEST(MainLoopTest, ALockThatWentByItselfReachesTheAgent) {
  Loop l;
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::ViewersAlert{{"a"}})));
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::SetPrivacy{false, true})));
  EXPECT_EQ(drive(l.io, receive(l.agent)), proto::HelperToAgent(h2a::PrivacyState{false, true, std::nullopt}));
  l.state->input_events(desktop_event::LockLifted{});
  EXPECT_EQ(drive(l.io, receive(l.agent)), proto::HelperToAgent(h2a::PrivacyState{false, false, std::nullopt}));
}

TEST(MainLoopTest, AnInputPartThatCannotStartEndsTheLoopWithItsText) {
  Loop l({}, [](testing::FakeDesktopState& s) { s.input_fails = true; });
  l.io.run();
  ASSERT_TRUE(l.result);
  EXPECT_EQ(*l.result, LoopResult(std::unexpected(std::string("입력 스레드를 만들 수 없음: no input"))));
}

TEST(MainLoopTest, AnIndicatorThatCannotStartIsToldToTheAgentBeforeTheEnd) {
  Loop l({}, [](testing::FakeDesktopState& s) {
    s.indicator_fails = true;
    s.indicator_error = "표시 창 스레드가 창을 만들기 전에 끝남";
  });
  EXPECT_TRUE(drive(l.io, send(l.agent, a2h::ViewersAlert{{"a"}})));
  const std::string text = "원격 접속 중 표시 창을 만들지 못함: 표시 창 스레드가 창을 만들기 전에 끝남";
  EXPECT_EQ(drive(l.io, receive(l.agent)),
            proto::HelperToAgent(h2a::Unavailable{proto::ScreenUnavailable::HelperFailed, text}));
  l.io.restart();
  l.io.run();
  ASSERT_TRUE(l.result);
  EXPECT_EQ(*l.result, LoopResult(std::unexpected(text)));
}

}  // namespace
}  // namespace helper
