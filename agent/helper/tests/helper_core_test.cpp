// The helper's decisions as tables: viewer lists, the privacy request's steps and Start's precondition, and what
// the parts tell by themselves: the lock's answer, a lock that went, a window whose display went.

#include "helper_core.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "fake_desktop.hpp"

namespace helper {
namespace {

namespace a2h = proto::agent_to_helper;
namespace h2a = proto::helper_to_agent;
using testing::FakeDesktop;
using testing::FakeDesktopState;

struct Core {
  std::shared_ptr<FakeDesktopState> state = std::make_shared<FakeDesktopState>();
  FakeDesktop desktop{state};
  std::deque<DesktopEvent> events;  // told by the parts, not yet handed to the core
  DesktopEvents sink = [this](DesktopEvent e) { events.push_back(std::move(e)); };
  rt::AsyncQueue<proto::HelperToAgent>::Ends outbox = rt::AsyncQueue<proto::HelperToAgent>::make(8);
  std::unique_ptr<ScreenCapturer> capture = std::move(*desktop.start_screen_capture(outbox.sender));
  std::unique_ptr<InputInjector> input = std::move(*desktop.start_input(sink));
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<HelperCore> core;
  base::MonoTime now = base::MonoClock::now();

  explicit Core(bool with_clipboard = true, CoreSettings settings = {}) {
    if (with_clipboard) clipboard = std::move(*desktop.start_clipboard(CLIPBOARD_MAX_BYTES, {}));
    core = std::make_unique<HelperCore>(desktop, *capture, *input, clipboard.get(), [] {}, sink, settings);
  }
  CoreStep operator()(proto::AgentToHelper msg) {
    auto step = core->handle(msg, now);
    settle(step);
    return step;
  }
  CoreStep told(DesktopEvent event) {
    auto step = core->on_desktop(event, now);
    settle(step);
    return step;
  }
  CoreStep tick() {
    auto step = core->tick(now);
    settle(step);
    return step;
  }
  // What the parts told meanwhile reaches the core, as the loop hands it on.
  void settle(CoreStep& step) {
    while (!events.empty()) {
      const auto event = std::move(events.front());
      events.pop_front();
      auto more = core->on_desktop(event, now);
      for (auto& r : more.replies) step.replies.push_back(std::move(r));
      if (more.end) step.end = std::move(more.end);
    }
  }
  std::vector<std::string> take_log() { return std::exchange(state->log, {}); }
};

proto::HelperToAgent privacy_state(bool blank, bool lock, std::optional<std::string> error) {
  return h2a::PrivacyState{blank, lock, std::move(error)};
}

TEST(HelperCoreTest, StartNeedsTheIndicator) {
  Core c;
  const auto refused = c(a2h::Start{30, 2000});
  ASSERT_EQ(refused.replies.size(), 1u);
  EXPECT_EQ(refused.replies[0], proto::HelperToAgent(h2a::Unavailable{proto::ScreenUnavailable::HelperFailed,
                                                                      "원격 접속 중 표시가 없어 화면을 보내지 않음"}));
  EXPECT_FALSE(refused.end);
  EXPECT_TRUE(c.take_log().empty()) << "no capture start";

  EXPECT_TRUE(c(a2h::ViewersQuiet{{}}).replies.empty());
  EXPECT_TRUE(c.take_log().empty()) << "an empty list before any window starts nothing";

  EXPECT_TRUE(c(a2h::ViewersAlert{{"홍길동"}}).replies.empty());
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"indicator start", "indicator 홍길동 alert"}));
  EXPECT_TRUE(c(a2h::Start{30, 2000}).replies.empty());
  EXPECT_TRUE(c(a2h::Stop{}).replies.empty());
  EXPECT_TRUE(c(a2h::ViewersQuiet{{}}).replies.empty());
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"capture Start", "clipboard on", "capture Stop", "clipboard off",
                                                    "indicator  quiet"}));
}

TEST(HelperCoreTest, AnIndicatorThatCannotBeMadeEndsTheHelperAfterSayingSo) {
  Core c;
  c.state->indicator_fails = true;
  const auto step = c(a2h::ViewersAlert{{"a"}});
  const std::string text = "원격 접속 중 표시 창을 만들지 못함: no display";
  ASSERT_EQ(step.replies.size(), 1u);
  EXPECT_EQ(step.replies[0], proto::HelperToAgent(h2a::Unavailable{proto::ScreenUnavailable::HelperFailed, text}));
  ASSERT_TRUE(step.end);
  EXPECT_EQ(*step.end, LoopResult(std::unexpected(text)));
}

TEST(HelperCoreTest, ClipboardTextsWithoutAClipboardAreDropped) {
  Core c(false);
  EXPECT_TRUE(c(a2h::SetClipboard{"x"}).replies.empty());
  EXPECT_TRUE(c(a2h::SetClipboard{"y"}).replies.empty());
  EXPECT_TRUE(c.take_log().empty());
}

struct PrivacyCase {
  const char* name;
  bool indicator;
  bool privacy_fails;
  bool lock_works;
  std::vector<std::pair<bool, bool>> requests;  // (blank, lock), the last one's reply is checked
  proto::HelperToAgent reply;
  std::vector<std::string> log;  // after the indicator's start
};

TEST(HelperCoreTest, PrivacyRequests) {
  const std::string no_indicator = "원격 접속 중 표시가 없어 화면 가리기 · 입력 잠금을 쓸 수 없습니다";
  const std::string lock_refused = "서버의 키보드 · 마우스를 잠그지 못했습니다(관리자 권한이 필요합니다)";
  const std::vector<PrivacyCase> cases = {
      {"nothing asked, no indicator", false, false, true, {{false, false}}, privacy_state(false, false, {}), {}},
      {"both asked, no indicator", false, false, true, {{true, true}}, privacy_state(false, false, no_indicator), {}},
      {"lock only", true, false, true, {{false, true}}, privacy_state(false, true, {}), {"lock on"}},
      {"lock repeated asks once",
       true,
       false,
       true,
       {{false, true}, {false, true}},
       privacy_state(false, true, {}),
       {"lock on"}},
      {"lock refused", true, false, false, {{false, true}}, privacy_state(false, false, lock_refused), {"lock on"}},
      {"blank",
       true,
       false,
       true,
       {{true, false}},
       privacy_state(true, false, {}),
       {"privacy start", "privacy a unlocked"}},
      {"blank and lock",
       true,
       false,
       true,
       {{true, true}},
       privacy_state(true, true, {}),
       {"privacy start", "lock on", "privacy a locked"}},
      {"blank refused",
       true,
       true,
       true,
       {{true, false}},
       privacy_state(false, false, "no composite"),
       {"privacy start"}},
      {"blank refused, lock refused: the lock's notice",
       true,
       true,
       false,
       {{true, true}},
       privacy_state(false, false, lock_refused),
       {"privacy start", "lock on"}},
      {"unblank and unlock",
       true,
       false,
       true,
       {{true, true}, {false, false}},
       privacy_state(false, false, {}),
       {"privacy start", "lock on", "privacy a locked", "privacy closed", "lock off"}},
      {"blank kept open",
       true,
       false,
       true,
       {{true, false}, {true, false}},
       privacy_state(true, false, {}),
       {"privacy start", "privacy a unlocked", "privacy a unlocked"}},
  };
  for (const auto& k : cases) {
    Core c;
    c.state->privacy_fails = k.privacy_fails;
    c.state->lock_works = k.lock_works;
    if (k.indicator) (void)c(a2h::ViewersQuiet{{"a"}});
    (void)c.take_log();
    CoreStep last;
    for (const auto& [blank, lock] : k.requests) last = c(a2h::SetPrivacy{blank, lock});
    ASSERT_EQ(last.replies.size(), 1u) << k.name;
    EXPECT_EQ(last.replies[0], k.reply) << k.name;
    EXPECT_EQ(c.take_log(), k.log) << k.name;
  }
}

TEST(HelperCoreTest, ShutDownUnlocksThenClosesPrivacyThenTheIndicator) {
  Core c;
  (void)c(a2h::ViewersAlert{{"a", "b"}});
  (void)c(a2h::SetPrivacy{true, true});
  (void)c(a2h::ViewersQuiet{{"b"}});
  (void)c.take_log();
  c.core->shut_down();
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"lock off", "privacy closed", "indicator closed"}));
}

TEST(HelperCoreTest, ViewerListsReachThePrivacyScreenWithTheLock) {
  Core c;
  (void)c(a2h::ViewersAlert{{"a"}});
  (void)c(a2h::SetPrivacy{true, true});
  (void)c.take_log();
  (void)c(a2h::ViewersQuiet{{"a", "b"}});
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"indicator a,b quiet", "privacy a,b locked"}));
}

TEST(HelperCoreTest, ALockAnswerThatDoesNotComeInTimeIsARefusalAndALateLockIsLiftedAgain) {
  const std::string lock_refused = "서버의 키보드 · 마우스를 잠그지 못했습니다(관리자 권한이 필요합니다)";
  Core c;
  c.state->lock_answers = false;
  (void)c(a2h::ViewersQuiet{{"a"}});
  (void)c.take_log();
  EXPECT_TRUE(c(a2h::SetPrivacy{false, true}).replies.empty()) << "the answer is awaited, not waited for";
  ASSERT_EQ(c.core->next_deadline(), c.now + std::chrono::milliseconds(2000));
  c.now += std::chrono::milliseconds(1999);
  EXPECT_TRUE(c.tick().replies.empty());
  c.now += std::chrono::milliseconds(1);
  const auto refused = c.tick();
  ASSERT_EQ(refused.replies.size(), 1u);
  EXPECT_EQ(refused.replies[0], privacy_state(false, false, lock_refused));
  EXPECT_FALSE(c.core->next_deadline());
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"lock on"}));

  EXPECT_TRUE(c.told(desktop_event::LockAnswer{true}).replies.empty());
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"lock off"})) << "the viewers were told it is free";
  EXPECT_TRUE(c.told(desktop_event::LockAnswer{false}).replies.empty());
  EXPECT_FALSE(c.core->locked());
}

TEST(HelperCoreTest, PrivacyRequestsWaitInOrderBehindTheAwaitedAnswer) {
  Core c;
  c.state->lock_answers = false;
  (void)c(a2h::ViewersQuiet{{"a"}});
  (void)c.take_log();
  EXPECT_TRUE(c(a2h::SetPrivacy{false, true}).replies.empty());
  EXPECT_TRUE(c(a2h::SetPrivacy{false, false}).replies.empty());
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"lock on"})) << "the second waits for the first's answer";
  const auto first = c.told(desktop_event::LockAnswer{true});
  ASSERT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(first.replies[0], privacy_state(false, true, {}));
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"lock off"}));
  const auto second = c.told(desktop_event::LockAnswer{false});
  ASSERT_EQ(second.replies.size(), 1u);
  EXPECT_EQ(second.replies[0], privacy_state(false, false, {}));
}

TEST(HelperCoreTest, ALockThatWentByItselfIsToldToTheViewersAndThePrivacyScreen) {
  Core c;
  (void)c(a2h::ViewersQuiet{{"a"}});
  (void)c(a2h::SetPrivacy{true, true});
  (void)c.take_log();
  const auto lifted = c.told(desktop_event::LockLifted{});
  ASSERT_EQ(lifted.replies.size(), 1u);
  EXPECT_EQ(lifted.replies[0], privacy_state(true, false, {}));
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"privacy a unlocked"}));
  EXPECT_FALSE(c.core->locked());
  EXPECT_TRUE(c.told(desktop_event::LockLifted{}).replies.empty()) << "once";
  const auto again = c(a2h::SetPrivacy{true, true});
  ASSERT_EQ(again.replies.size(), 1u);
  EXPECT_EQ(again.replies[0], privacy_state(true, true, {})) << "asked again, it is taken again";
}

TEST(HelperCoreTest, APrivacyScreenThatCannotBeMadeAgainIsNeverClaimed) {
  Core c;
  (void)c(a2h::ViewersQuiet{{"a"}});
  (void)c(a2h::SetPrivacy{true, true});
  const auto first_gone = c.state->privacy_gone;
  (void)c(a2h::SetPrivacy{false, true});  // closes it
  (void)c(a2h::SetPrivacy{true, true});   // and makes another
  (void)c.take_log();
  first_gone("old");
  CoreStep stale;
  c.settle(stale);
  EXPECT_TRUE(stale.replies.empty()) << "the end of a screen closed before changes nothing";
  EXPECT_TRUE(c.core->has_privacy());

  c.state->privacy_gone("화면을 가리지 못함");
  CoreStep gone;
  c.settle(gone);
  ASSERT_EQ(gone.replies.size(), 1u);
  EXPECT_EQ(gone.replies[0], privacy_state(false, true, "화면을 가리지 못함"));
  EXPECT_FALSE(c.core->has_privacy());
  EXPECT_EQ(c.take_log(), (std::vector<std::string>{"privacy closed"}));
}

TEST(HelperCoreTest, AnIndicatorWhoseDisplayWentDisconnectsTheWindowsViewers) {
  Core c;
  (void)c(a2h::ViewersQuiet{{"a"}});
  c.state->indicator_gone("gone");
  CoreStep step;
  c.settle(step);
  ASSERT_EQ(step.replies.size(), 1u);
  EXPECT_EQ(step.replies[0], proto::HelperToAgent(h2a::DisconnectAll{}));
  EXPECT_FALSE(step.end) << "the program ends with its display by itself";
}

TEST(HelperCoreTest, AConsoleHelperWhoseDisplayWentEndsAndKeepsTheViewers) {
  Core c(true, CoreSettings{.console = true});
  (void)c(a2h::ViewersQuiet{{"a"}});
  c.state->indicator_gone("디스플레이가 끊김");
  CoreStep step;
  c.settle(step);
  const std::string text = "원격 접속 중 표시 창을 만들지 못함: 디스플레이가 끊김";
  ASSERT_EQ(step.replies.size(), 1u);
  EXPECT_EQ(step.replies[0], proto::HelperToAgent(h2a::Unavailable{proto::ScreenUnavailable::HelperFailed, text}));
  ASSERT_TRUE(step.end);
  EXPECT_EQ(*step.end, LoopResult(std::unexpected(text)));
}

}  // namespace
}  // namespace helper
