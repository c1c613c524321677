#include <gtest/gtest.h>

#include <random>

#include "base/log.hpp"
#include "screen/screen_texts.hpp"
#include "screen/viewer_input.hpp"
#include "screen_fixture.hpp"

namespace agent::screen::test {
namespace {

namespace video = proto::video;
namespace input = proto::input;
namespace to_helper = proto::agent_to_helper;
namespace from_helper = proto::helper_to_agent;

// ---- Viewer input

TEST(ScreenInput, HoldLetsOnlyReleasesThrough) {
  struct Case {
    proto::InputMsg event;
    bool passes;
  };
  const Case cases[] = {
      {input::MouseMove{1, 2}, false},
      {input::MouseButton{proto::PointerButton::Left, true}, false},
      {input::MouseButton{proto::PointerButton::Left, false}, true},
      {input::Wheel{120, false}, false},
      {input::Key{30, false, 0x41, true}, false},
      {input::Key{30, false, 0x41, false}, true},
      {input::ReleaseAll{}, true},
      {input::CtrlAltDel{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_input_hold(c.event), c.passes) << c.event.index();
}

TEST(ScreenInput, ReleaseAllBecomesKeysThenButtonsInPressOrder) {
  HeldInput held;
  const proto::InputMsg presses[] = {
      input::Key{30, false, 0x41, true}, input::MouseButton{proto::PointerButton::Right, true},
      input::Key{42, false, 0x10, true}, input::MouseButton{proto::PointerButton::Left, true},
      input::Key{30, false, 0x41, true}, input::Key{29, true, 0x11, true},
      input::Key{29, true, 0x11, false}, input::MouseMove{5, 5},
  };
  for (const auto& p : presses) EXPECT_EQ(held.track(p), std::vector<proto::InputMsg>{p});
  const std::vector<proto::InputMsg> expected = {
      input::Key{30, false, 0x41, false},
      input::Key{42, false, 0x10, false},
      input::MouseButton{proto::PointerButton::Right, false},
      input::MouseButton{proto::PointerButton::Left, false},
  };
  EXPECT_EQ(held.track(input::ReleaseAll{}), expected);
  EXPECT_TRUE(held.release_events().empty());
}

// ---- Joining, watching, the late watcher

TEST(ScreenSession, FirstJoinLaunchesBeforeAnybodyWatches) {
  SessionFixture f;
  const auto v = f.join("kim");
  EXPECT_EQ(f.ports.launches, std::vector<std::uint64_t>{1});
  f.launched();
  const auto sent = f.to_helper();
  EXPECT_EQ(only<to_helper::ViewersAlert>(sent), (std::vector{to_helper::ViewersAlert{{"kim"}}}));
  EXPECT_TRUE(only<to_helper::Start>(sent).empty());
  f.watch(v);
  EXPECT_EQ(only<to_helper::Start>(f.to_helper()), (std::vector{to_helper::Start{30, 4000}}));
}

TEST(ScreenSession, LateWatcherGetsHeaderThenPrivacyThenFramesFromTheNextKeyframe) {
  SessionFixture f;
  const auto first = f.streaming_viewer("kim");
  f.from_helper(from_helper::PrivacyState{true, false, std::nullopt});
  f.packet(true);
  (void)f.viewers[first].video();
  (void)f.to_helper();

  const auto late = f.join("lee");
  f.watch(late);
  EXPECT_EQ(only<to_helper::RequestKeyframe>(f.to_helper()).size(), 1u);
  f.packet(false);
  f.packet(true);
  const auto got = f.viewers[late].video();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], proto::VideoMsg(video::StreamStart{1920, 1080, "x264"}));
  EXPECT_EQ(got[1], proto::VideoMsg(video::PrivacyState{true, false}));
  const auto* frame = std::get_if<video::VideoFrame>(&got[2]);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->keyframe);
  EXPECT_EQ(frame->seq, 1u);
}

TEST(ScreenSession, WatcherWithoutHelperGetsTheRememberedUnavailable) {
  SessionFixture f;
  const auto a = f.join("kim");
  f.launch_failed(base::IoKind::TimedOut, "도우미가 파이프에 붙지 않음 (5000 ms 안에)");
  const auto b = f.join("lee");
  f.watch(b);
  const auto got = f.viewers[b].video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], proto::VideoMsg(video::Unavailable{proto::ScreenUnavailable::HelperFailed,
                                                       "도우미가 파이프에 붙지 않음 (5000 ms 안에)"}));
  // StartView during the backoff launches at once.
  EXPECT_EQ(f.ports.launches.size(), 2u);
  EXPECT_FALSE(f.session.state().relaunch_due);
  (void)a;
}

TEST(ScreenSession, UnavailableIsSentOnlyWhenItChanges) {
  base::log::ScopedCapture logs;
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  const from_helper::Unavailable no_display{proto::ScreenUnavailable::NoDisplay, "화면 없음"};
  f.from_helper(no_display);
  f.from_helper(no_display);
  f.from_helper(from_helper::Unavailable{proto::ScreenUnavailable::NoDisplay, "다른 이유"});
  const auto got = only<video::Unavailable>(f.viewers[v].video());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "화면 없음");
  EXPECT_EQ(got[1].message, "다른 이유");
  std::size_t logged = 0;
  for (const auto& line : logs.lines()) logged += line.message == "도우미 실패 — NoDisplay: 화면 없음";
  EXPECT_EQ(logged, 1u);
}

TEST(ScreenSession, StopViewStopsTheStreamAndReleasesPrivacy) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  f.from_helper(from_helper::PrivacyState{true, true, std::nullopt});
  (void)f.to_helper();
  f.control(v, video::StopView{});
  const auto sent = f.to_helper();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], proto::AgentToHelper(to_helper::SetPrivacy{false, false}));
  EXPECT_EQ(sent[1], proto::AgentToHelper(to_helper::Stop{}));
  EXPECT_FALSE(f.session.state().streaming());
}

TEST(ScreenSession, PrivacyAnsweredAfterTheWatcherLeftIsUndone) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  f.control(v, video::SetPrivacy{true, true});
  f.control(v, video::StopView{});
  (void)f.to_helper();
  f.from_helper(from_helper::PrivacyState{true, true, std::nullopt});
  EXPECT_EQ(f.to_helper(), (std::vector<proto::AgentToHelper>{to_helper::SetPrivacy{false, false}}));
  EXPECT_FALSE(f.session.state().privacy.any());
}

// ---- Releases and input without a helper

TEST(ScreenSession, ReleasesWaitForTheNextHelperWithoutDuplicates) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  f.pipe_error("unexpected end of stream");
  ASSERT_FALSE(f.session.state().helper);
  const proto::InputMsg up = input::Key{30, false, 0x41, false};
  f.input(v, up);
  f.input(v, up);
  f.input(v, input::Key{30, false, 0x41, true});
  f.input(v, input::MouseMove{3, 4});
  for (std::uint16_t scan = 100; scan < 200; ++scan) f.input(v, input::Key{scan, false, 0, false});
  EXPECT_EQ(f.session.state().queued_releases.size(), QUEUED_RELEASES_MAX);

  f.advance(2s);
  f.tick();
  f.launched();
  const auto replayed = only<to_helper::InputEvent>(f.to_helper());
  ASSERT_EQ(replayed.size(), QUEUED_RELEASES_MAX);
  EXPECT_EQ(replayed[0].event, up);
  EXPECT_EQ(replayed[1].event, proto::InputMsg(input::Key{100, false, 0, false}));
  EXPECT_TRUE(f.session.state().queued_releases.empty());
}

TEST(ScreenSession, CtrlAltDelFailureIsToldToTheViewer) {
  base::log::ScopedCapture logs;
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  f.input(v, input::CtrlAltDel{});
  EXPECT_EQ(only<video::Notice>(f.viewers[v].video()),
            (std::vector{video::Notice{"Ctrl+Alt+Del을 보내지 못했습니다(서비스로 설치된 에이전트에서만 됩니다)"}}));
  EXPECT_TRUE(logs.contains("Ctrl+Alt+Del 실패 — \"kim\": Operation not permitted (os error 1)"));
}

// ---- Clipboard and privacy flags

TEST(ScreenSession, ClipboardLimitsBothWays) {
  const std::size_t sizes[] = {0, 1, CLIPBOARD_MAX, CLIPBOARD_MAX + 1};
  for (const auto size : sizes) {
    SessionFixture f;
    const auto v = f.streaming_viewer("kim");
    const bool passes = size >= 1 && size <= CLIPBOARD_MAX;
    f.handle(event::ViewerClipboard{v, std::string(size, 'a')});
    EXPECT_EQ(only<to_helper::SetClipboard>(f.to_helper()).size(), passes ? 1u : 0u) << size;
    f.from_helper(from_helper::ClipboardText{std::string(size, 'b')});
    std::size_t clip_frames = 0;
    for (const auto& frame : f.viewers[v].frames()) {
      clip_frames += frame.channel == proto::Channel::Clipboard;
    }
    EXPECT_EQ(clip_frames, passes ? 1u : 0u) << size;
  }
}

TEST(ScreenSession, ClipboardNoticeOncePerConnectionPrivacyNoticeEveryTime) {
  SessionFixture f(test_params(), false, false);
  const auto v = f.streaming_viewer("kim");
  for (int i = 0; i < 3; ++i) {
    f.handle(event::ViewerClipboard{v, "text"});
    f.control(v, video::SetPrivacy{true, false});
  }
  const auto notices = only<video::Notice>(f.viewers[v].video());
  std::size_t clipboard = 0, privacy = 0;
  for (const auto& n : notices) {
    clipboard += n.text == CLIPBOARD_OFF_NOTICE;
    privacy += n.text == PRIVACY_OFF_NOTICE;
  }
  EXPECT_EQ(clipboard, 1u);
  EXPECT_EQ(privacy, 3u);
  EXPECT_TRUE(f.to_helper().empty());
}

// ---- Generations, DisconnectAll

TEST(ScreenSession, StaleGenerationIsIgnored) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  const auto old = f.generation;
  f.pipe_error("unexpected end of stream");
  f.advance(2s);
  f.tick();
  f.launched();
  ASSERT_NE(f.generation, old);
  f.handle(event::HelperPipeError{old, "late"});
  EXPECT_TRUE(f.session.state().helper);
  f.handle(event::HelperMessage{old, from_helper::DisconnectAll{}});
  EXPECT_FALSE(f.tokens[v].is_cancelled());
}

TEST(ScreenSession, DisconnectAllCancelsEveryViewer) {
  base::log::ScopedCapture logs;
  SessionFixture f;
  const auto a = f.streaming_viewer("kim");
  const auto b = f.join("lee");
  const auto c = f.join("kim");
  f.from_helper(from_helper::DisconnectAll{});
  for (const auto id : {a, b, c}) EXPECT_TRUE(f.tokens[id].is_cancelled()) << id;
  EXPECT_TRUE(logs.contains("서버 화면에서 [모두 끊기] — 연결 3개를 닫음 (\"kim\", \"lee\")"));
}

// ---- Frame flow

TEST(ScreenFlow, RandomPacketsAndAcksNeverExceedTheWindow) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  std::mt19937 random(7);
  std::uint32_t highest_sent = 0;
  for (int step = 0; step < 5000; ++step) {
    f.advance(std::chrono::milliseconds(random() % 40));
    switch (random() % 3) {
      case 0:
      case 1: f.packet(random() % 10 == 0); break;
      default: f.control(v, video::Ack{highest_sent == 0 ? 0 : std::uint32_t(random() % (highest_sent + 1))}); break;
    }
    for (const auto& frame : only<video::VideoFrame>(f.viewers[v].video())) highest_sent = frame.seq;
    ASSERT_LE(f.state_of(v).stream.pacing().in_flight().size(), FRAME_WINDOW) << step;
    ASSERT_LE(f.session.state().helper->stream.credits_held(), FRAME_WINDOW) << step;
  }
  EXPECT_GT(highest_sent, 100u);
}

TEST(ScreenFlow, AckRemovesUpToItAndSamplesOnlyItsOwnFrame) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  f.packet(true);
  for (int i = 0; i < 3; ++i) {
    f.advance(10ms);
    f.packet(false);
  }
  f.advance(30ms);
  f.control(v, video::Ack{3});
  EXPECT_EQ(f.state_of(v).stream.pacing().in_flight().size(), 1u);
  EXPECT_EQ(f.state_of(v).stream.pacing().rtt_samples(), std::deque<std::uint32_t>{40});
  f.control(v, video::Ack{9});  // never sent
  EXPECT_TRUE(f.state_of(v).stream.pacing().in_flight().empty());
  EXPECT_EQ(f.state_of(v).stream.pacing().rtt_samples().size(), 1u);
}

TEST(ScreenFlow, TwoWatchersSlowOneIsSetAsideAndRejoinsAtAKeyframe) {
  SessionFixture f;
  const auto fast = f.streaming_viewer("kim");
  const auto slow = f.join("lee");
  f.watch(slow);
  f.packet(true);
  (void)f.viewers[fast].video();
  (void)f.viewers[slow].video();
  (void)f.to_helper();
  // Both got the keyframe; only the fast one acknowledges from here on.
  std::uint32_t fast_seq = 1;
  for (int i = 0; i < 34; ++i) {
    f.control(fast, video::Ack{fast_seq});
    f.advance(33ms);
    f.tick();
    f.packet(false);
    for (const auto& fr : only<video::VideoFrame>(f.viewers[fast].video())) fast_seq = fr.seq;
  }
  EXPECT_TRUE(f.state_of(slow).stream.lagging());
  EXPECT_GE(fast_seq, 30u);
  EXPECT_LE(f.state_of(slow).stream.pacing().in_flight().size(), FRAME_WINDOW);
  (void)f.to_helper();

  // The catch-up asks for a keyframe at once when the last request is at least 1 s old.
  const auto slow_frames = only<video::VideoFrame>(f.viewers[slow].video());
  ASSERT_FALSE(slow_frames.empty());
  ASSERT_TRUE(f.session.state().helper->last_keyframe_request);
  f.now = *f.session.state().helper->last_keyframe_request + 1s;
  f.control(slow, video::Ack{slow_frames.back().seq});
  EXPECT_FALSE(f.state_of(slow).stream.lagging());
  EXPECT_TRUE(f.state_of(slow).stream.waits_for_keyframe());
  EXPECT_EQ(only<to_helper::RequestKeyframe>(f.to_helper()).size(), 1u);

  // Another wish within the second waits for exactly 1 s after that request.
  const auto asked = f.now;
  f.advance(300ms);
  f.control(slow, video::RequestKeyframe{});
  EXPECT_TRUE(only<to_helper::RequestKeyframe>(f.to_helper()).empty());
  EXPECT_EQ(f.session.state().keyframe_retry_due, asked + 1s);
  f.packet(true);
  const auto rejoined = only<video::VideoFrame>(f.viewers[slow].video());
  ASSERT_EQ(rejoined.size(), 1u);
  EXPECT_TRUE(rejoined[0].keyframe);
}

TEST(ScreenFlow, StalledControlQueueHoldsFramesBackThenAsksForAKeyframe) {
  SessionFixture f;
  const auto v = f.join("kim", 2);
  f.launched();
  f.watch(v);
  f.stream_start();
  // The StreamStart fills nothing yet; three notices more than the queue takes.
  for (int i = 0; i < 3; ++i) f.input(v, input::CtrlAltDel{});
  EXPECT_FALSE(f.state_of(v).pending.empty());
  f.packet(true);
  EXPECT_TRUE(f.state_of(v).stream.pacing().in_flight().empty());
  EXPECT_TRUE(f.session.state().flush_retry_due);

  // Superseding: a newer StreamStart replaces the queued one; overflow drops the oldest.
  for (int i = 0; i < 12; ++i) f.input(v, input::CtrlAltDel{});
  f.stream_start();
  EXPECT_EQ(f.state_of(v).pending.messages().size(), CONTROL_QUEUE);
  EXPECT_TRUE(std::holds_alternative<video::StreamStart>(f.state_of(v).pending.messages().back()));

  (void)f.to_helper();
  f.advance(2s);
  for (int retry = 0; retry < 10 && !f.state_of(v).pending.empty(); ++retry) {
    (void)f.viewers[v].video();
    f.tick();
    f.advance(50ms);
  }
  EXPECT_TRUE(f.state_of(v).pending.empty());
  EXPECT_FALSE(f.session.state().flush_retry_due);
  EXPECT_EQ(only<to_helper::RequestKeyframe>(f.to_helper()).size(), 1u);
}

// The queue has room again while a notice still waits in the control queue: the notice goes first, and the
// viewer takes video again from the next keyframe.
TEST(ScreenFlow, ControlMessagesGoBeforeVideoOnAQueueWithRoom) {
  SessionFixture f;
  const auto v = f.join("kim", 2);
  f.launched();
  f.watch(v);
  f.stream_start();
  std::vector<proto::VideoMsg> got = f.viewers[v].video();
  for (int i = 0; i < 3; ++i) f.input(v, input::CtrlAltDel{});  // the third waits
  for (auto& msg : f.viewers[v].video()) got.push_back(std::move(msg));
  ASSERT_FALSE(f.state_of(v).pending.empty());

  f.packet(true);
  f.tick();
  f.packet(false);
  f.packet(true);
  for (auto& msg : f.viewers[v].video()) got.push_back(std::move(msg));
  std::vector<std::size_t> kinds;
  for (const auto& msg : got) kinds.push_back(msg.index());
  const auto notice = proto::VideoMsg(video::Notice{}).index();
  const auto frame = proto::VideoMsg(video::VideoFrame{}).index();
  EXPECT_EQ(kinds,
            (std::vector<std::size_t>{proto::VideoMsg(video::StreamStart{}).index(), notice, notice, notice, frame}));
  ASSERT_FALSE(only<video::VideoFrame>(got).empty());
  EXPECT_TRUE(only<video::VideoFrame>(got).back().keyframe);
}

// Two watchers, one of which acknowledges nothing: the helper may send only what the slow one can still take,
// however fast the other acknowledges.
TEST(ScreenFlow, CreditsFollowTheTightestWatcher) {
  SessionFixture f;
  const auto fast = f.streaming_viewer("kim");
  const auto slow = f.join("lee");
  f.watch(slow);
  (void)f.viewers[slow].video();
  (void)f.to_helper();
  for (int i = 0; i < 4; ++i) {
    f.packet(i == 0);
    const auto frames = only<video::VideoFrame>(f.viewers[fast].video());
    ASSERT_EQ(frames.size(), 1u) << i;
    f.control(fast, video::Ack{frames.back().seq});
    f.advance(10ms);
    f.tick();
  }
  EXPECT_EQ(only<video::VideoFrame>(f.viewers[slow].video()).size(), 4u);
  EXPECT_FALSE(f.state_of(slow).stream.lagging());
  EXPECT_TRUE(only<to_helper::AddCredits>(f.to_helper()).empty()) << "the slow watcher's window is full";
  EXPECT_EQ(f.session.state().helper->stream.credits_held(), 0u);

  f.control(slow, video::Ack{2});
  EXPECT_EQ(only<to_helper::AddCredits>(f.to_helper()), (std::vector{to_helper::AddCredits{2}}));
}

TEST(ScreenFlow, PacketsBeforeTheStreamHeaderAreDroppedWithoutCredits) {
  SessionFixture f;
  const auto v = f.join("kim");
  f.launched();
  f.watch(v);
  f.packet(true);
  EXPECT_TRUE(only<video::VideoFrame>(f.viewers[v].video()).empty());
  f.stream_start();
  EXPECT_EQ(only<to_helper::AddCredits>(f.to_helper()), (std::vector{to_helper::AddCredits{4}}));
  f.packet(true);
  EXPECT_EQ(f.session.state().helper->stream.credits_held(), 3u);
}

TEST(ScreenFlow, StatsReportEachWatcherAndFeedTheRate) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  f.packet(true, 125000);  // 1 Mbit
  f.control(v, video::Ack{1});
  (void)f.viewers[v].video();
  f.advance(1s);
  f.tick();
  auto stats = only<video::Stats>(f.viewers[v].video());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0], (video::Stats{1, 1000, 0}));
  f.advance(1s);
  f.tick();
  stats = only<video::Stats>(f.viewers[v].video());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0], (video::Stats{0, 0, 0}));
}

// A watcher that stops acknowledging stalls the stream for the whole window: the bit rate is cut and the helper
// told. Calm windows after it raise the rate again, at most to 85 % of the rate before the cut; a viewer's
// ceiling lowers it at once.
TEST(ScreenFlow, ViewerStatisticsSetTheHelpersRate) {
  SessionFixture f;
  const auto v = f.streaming_viewer("kim");
  f.packet(true);
  for (int i = 0; i < 3; ++i) f.packet(false);
  EXPECT_EQ(f.state_of(v).stream.pacing().in_flight().size(), FRAME_WINDOW);
  f.advance(2500ms);  // the keyframe is too old to explain the stall
  f.tick();
  EXPECT_EQ(only<to_helper::SetRate>(f.to_helper()), (std::vector{to_helper::SetRate{30, 3000}}));
  EXPECT_EQ(only<video::Stats>(f.viewers[v].video()).size(), 1u);

  f.control(v, video::Ack{4});
  std::vector<to_helper::SetRate> rates;
  for (int window = 0; window < 3; ++window) {
    f.advance(1s);
    f.tick();
    for (const auto& rate : only<to_helper::SetRate>(f.to_helper())) rates.push_back(rate);
  }
  EXPECT_EQ(rates, (std::vector{to_helper::SetRate{30, 3400}}));

  f.control(v, video::MaxBitrate{1000});
  EXPECT_EQ(only<to_helper::SetRate>(f.to_helper()), (std::vector{to_helper::SetRate{30, 1000}}));
  f.control(v, video::MaxBitrate{5000});
  EXPECT_TRUE(only<to_helper::SetRate>(f.to_helper()).empty()) << "a higher ceiling raises nothing by itself";
}

// ---- Helper supervision

TEST(ScreenHelper, BackoffDoublesToThirtyTwoSecondsAndResetsAfterALongRun) {
  SessionFixture f;
  const auto v = f.join("kim");
  f.watch(v);
  std::vector<Duration> delays;
  for (int i = 0; i < 6; ++i) {
    f.launched();
    f.pipe_error("unexpected end of stream");
    delays.push_back(*f.session.state().relaunch_due - f.now);
    f.now = *f.session.state().relaunch_due;
    f.tick();
  }
  EXPECT_EQ(delays, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 32s}));
  f.launched();
  f.advance(60s);
  f.pipe_error("unexpected end of stream");
  EXPECT_EQ(*f.session.state().relaunch_due - f.now, 2s);
}

TEST(ScreenHelper, NoConsoleSessionRetriesFlat) {
  SessionFixture f;
  const auto v = f.join("kim");
  f.watch(v);
  for (int i = 0; i < 4; ++i) {
    f.launch_failed(base::IoKind::NotFound, "콘솔 세션이 없음(세션 전환 중일 수 있음)");
    EXPECT_EQ(*f.session.state().relaunch_due - f.now, 2s);
    f.now = *f.session.state().relaunch_due;
    f.tick();
  }
  EXPECT_EQ(f.session.state().failures, 0u);
  const auto got = only<video::Unavailable>(f.viewers[v].video());
  EXPECT_EQ(got, (std::vector{video::Unavailable{proto::ScreenUnavailable::NoSession,
                                                 "콘솔 세션이 없음(세션 전환 중일 수 있음)"}}));
}

TEST(ScreenHelper, EverySuccessfulLaunchForgetsTheUnavailable) {
  SessionFixture f;
  const auto v = f.join("kim");
  f.watch(v);
  for (int i = 0; i < 3; ++i) {
    f.launched();
    f.pipe_error("unexpected end of stream");
    f.now = *f.session.state().relaunch_due;
    f.tick();
  }
  EXPECT_EQ(only<video::Unavailable>(f.viewers[v].video()).size(), 3u);
}

TEST(ScreenHelper, LaunchThatEndsAfterEverybodyLeftDropsTheHelper) {
  SessionFixture f;
  const auto v = f.join("kim");
  f.leave(v);
  f.launched();
  EXPECT_EQ(*f.helpers_alive, 0);
  EXPECT_FALSE(f.session.state().helper);
}

TEST(ScreenHelper, IdleStopEndsTheHelperUnlessSomebodyJoins) {
  SessionFixture f;
  const auto a = f.join("kim");
  f.launched();
  f.leave(a);
  f.advance(9s);
  f.tick();
  const auto b = f.join("lee");
  f.advance(2s);
  f.tick();
  EXPECT_EQ(*f.helpers_alive, 1);
  f.leave(b);
  EXPECT_EQ(f.session.next_deadline(), f.now + 10s);
  f.advance(10s);
  f.tick();
  EXPECT_EQ(*f.helpers_alive, 0);
  EXPECT_TRUE(f.session.state().relaunch_due == std::nullopt);
}

TEST(ScreenHelper, ViewerListAlertsOnlyForNewNames) {
  SessionFixture f;
  const auto a = f.join("kim");
  f.launched();
  EXPECT_EQ(only<to_helper::ViewersAlert>(f.to_helper()), (std::vector{to_helper::ViewersAlert{{"kim"}}}));
  (void)f.join("kim");
  EXPECT_TRUE(f.to_helper().empty());  // the same list
  f.leave(a);
  EXPECT_TRUE(f.to_helper().empty());
  f.advance(29s);
  const auto back = f.join("lee");
  EXPECT_EQ(only<to_helper::ViewersAlert>(f.to_helper()), (std::vector{to_helper::ViewersAlert{{"kim", "lee"}}}));
  f.leave(back);
  EXPECT_EQ(only<to_helper::ViewersQuiet>(f.to_helper()), (std::vector{to_helper::ViewersQuiet{{"kim"}}}));
  f.advance(20s);
  (void)f.join("lee");
  EXPECT_EQ(only<to_helper::ViewersQuiet>(f.to_helper()), (std::vector{to_helper::ViewersQuiet{{"kim", "lee"}}}));
}

TEST(ScreenHelper, ConsoleSessionChangeReplacesTheHelper) {
  SessionFixture f;
  const auto v = f.join("kim");
  f.watch(v);
  f.ports.console = 1;
  f.launched(1);
  f.stream_start();
  (void)f.viewers[v].video();
  f.advance(2s);
  f.tick();
  EXPECT_EQ(*f.helpers_alive, 1);
  f.ports.console = 2;
  f.advance(2s);
  f.tick();
  EXPECT_EQ(*f.helpers_alive, 0);
  EXPECT_EQ(only<video::Unavailable>(f.viewers[v].video()),
            (std::vector{video::Unavailable{proto::ScreenUnavailable::SessionChanging, ""}}));
  EXPECT_EQ(f.session.next_deadline(), f.now);
  const auto launches = f.ports.launches.size();
  f.tick();
  EXPECT_EQ(f.ports.launches.size(), launches + 1);
}

}  // namespace
}  // namespace agent::screen::test
