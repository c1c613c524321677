// The input thread over a fake desktop: order, the lock's answers, a late answer undone, the reconnect, and
// what it lets go of when it ends.

#include "input_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/eventually.hpp"

namespace helper {
namespace {

using K = XAction::Kind;
using namespace proto::input;

// Records what reached the desktop; each behaviour can be switched per test.
struct FakeDesktopState {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<XAction> injected;
  std::vector<std::string> log;  // "attach", "attach!", "block 1", "block 0", "lost"
  bool blocked = false;
  bool refuse_block = false;
  int shortfalls = 0;       // the next injections that fail
  bool gate_block = false;  // block_input waits until opened
  bool gate_open = false;
  bool escape = false;  // the next idle reports the escape chord
  unsigned wakes = 0;
};

class FakeBackend final : public InputBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDesktopState> s) : s_(std::move(s)) {}
  bool attach_input_desktop(bool force) override {
    std::lock_guard lock(s_->mutex);
    if (force || !attached_) s_->log.push_back(force ? "attach!" : "attach");
    attached_ = true;
    return true;
  }
  bool inject(std::span<const XAction> actions) override {
    std::lock_guard lock(s_->mutex);
    if (s_->shortfalls > 0) {
      --s_->shortfalls;
      s_->log.push_back("lost");
      return false;
    }
    s_->injected.insert(s_->injected.end(), actions.begin(), actions.end());
    return true;
  }
  bool block_input(bool on) override {
    std::unique_lock lock(s_->mutex);
    if (s_->gate_block) s_->cv.wait(lock, [&] { return s_->gate_open; });
    s_->log.push_back(on ? "block 1" : "block 0");
    if (on && s_->refuse_block) return false;
    s_->blocked = on;
    return true;
  }
  DesktopRect primary_monitor() override { return DesktopRect{0, 0, 1920, 1080}; }
  Woke idle() override {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return s_->wakes > 0 || s_->escape; });
    if (s_->escape) {
      s_->escape = false;
      s_->blocked = false;
      return Woke::Escaped;
    }
    s_->wakes = 0;
    return Woke::Work;
  }
  void wake() override {
    std::lock_guard lock(s_->mutex);
    ++s_->wakes;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeDesktopState> s_;
  bool attached_ = false;
};

struct InputThreadTest : ::testing::Test {
  std::shared_ptr<FakeDesktopState> state = std::make_shared<FakeDesktopState>();
  std::shared_ptr<MonitorRectCell> rect = std::make_shared<MonitorRectCell>();
  std::unique_ptr<InputInjector> start(InputTimings timings = {}) {
    return start_input_thread(std::make_unique<FakeBackend>(state), rect, timings);
  }
  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(state->mutex);
    return f(*state);
  }
  std::vector<XAction> injected() {
    return with_state([](auto& s) { return s.injected; });
  }
};

TEST_F(InputThreadTest, MovesFollowThePublishedMonitorAndEventsKeepTheirOrder) {
  auto input = start();
  input->send_input_event(MouseMove{65535, 65535});
  ASSERT_TRUE(input->request_input_lock(false) == false);  // a barrier: answered after the move
  rect->publish_monitor_rect(DesktopRect{1920, 0, 3840, 1080});
  input->send_input_event(MouseMove{0, 0});
  input->send_input_event(Key{0x1E, false, 0x41, true});
  input->send_input_event(Key{0x1E, false, 0x41, false});
  input->send_input_event(ReleaseAll{});
  input->send_input_event(CtrlAltDel{});
  input.reset();
  EXPECT_EQ(
      injected(),
      (std::vector<XAction>{
          {K::Motion, 1919, 1079, false}, {K::Motion, 1920, 0, false}, {K::Key, 38, 0, true}, {K::Key, 38, 0, false}}));
}

TEST_F(InputThreadTest, LockAnswersFollowTheRule) {
  auto input = start();
  EXPECT_TRUE(input->request_input_lock(true));
  EXPECT_TRUE(with_state([](auto& s) { return s.blocked; }));
  with_state([](auto& s) { s.refuse_block = true; });
  EXPECT_TRUE(input->request_input_lock(true)) << "a failed lock keeps the previous state";
  EXPECT_FALSE(input->request_input_lock(false));
  EXPECT_FALSE(with_state([](auto& s) { return s.blocked; }));
  EXPECT_FALSE(input->request_input_lock(true)) << "refused while free";
}

TEST_F(InputThreadTest, ALockAnsweredTooLateIsUndoneAtOnce) {
  auto input = start(InputTimings{std::chrono::milliseconds(20)});
  with_state([](auto& s) { s.gate_block = true; });
  EXPECT_FALSE(input->request_input_lock(true)) << "nobody answered within the wait";
  with_state([](auto& s) {
    s.gate_open = true;
    s.cv.notify_all();
  });
  ASSERT_TRUE(vtest::eventually([&] { return with_state([](auto& s) { return s.log.size() >= 3; }); }));
  EXPECT_EQ(with_state([](auto& s) { return s.log; }), (std::vector<std::string>{"attach", "block 1", "block 0"}));
  EXPECT_FALSE(with_state([](auto& s) { return s.blocked; }));
  input.reset();
  EXPECT_EQ(with_state([](auto& s) { return s.log.size(); }), 3u) << "no second unlock at the end: it was undone";
}

TEST_F(InputThreadTest, ALostConnectionIsReopenedOnceAndTheLockPutBack) {
  auto input = start();
  ASSERT_TRUE(input->request_input_lock(true));
  with_state([](auto& s) { s.shortfalls = 1; });
  input->send_input_event(MouseButton{proto::PointerButton::Left, true});
  input->send_input_event(MouseButton{proto::PointerButton::Left, false});
  ASSERT_FALSE(input->request_input_lock(false));
  EXPECT_EQ(injected(), (std::vector<XAction>{{K::Button, 1, 0, true}, {K::Button, 1, 0, false}}));
  EXPECT_EQ(with_state([](auto& s) { return s.log; }),
            (std::vector<std::string>{"attach", "block 1", "lost", "attach!", "block 1", "block 0"}));

  with_state([](auto& s) { s.shortfalls = 2; });
  input->send_input_event(Key{0x1E, false, 0x41, true});
  ASSERT_FALSE(input->request_input_lock(false));
  EXPECT_EQ(injected().size(), 2u) << "a second shortfall drops the event";
}

TEST_F(InputThreadTest, WhatIsHeldIsLetGoAndTheLockLiftedWhenTheThreadEnds) {
  auto input = start();
  input->send_input_event(Key{0x1D, false, 0xA2, true});  // left Ctrl
  input->send_input_event(Key{0x2A, false, 0xA0, true});  // left Shift
  input->send_input_event(MouseButton{proto::PointerButton::Right, true});
  input->send_input_event(Key{0x2A, false, 0xA0, false});
  ASSERT_TRUE(input->request_input_lock(true));
  input.reset();
  const auto all = injected();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(std::vector<XAction>(all.begin() + 4, all.end()),
            (std::vector<XAction>{{K::Key, 37, 0, false}, {K::Button, 3, 0, false}}));
  EXPECT_EQ(with_state([](auto& s) { return s.log.back(); }), "block 0");
  EXPECT_FALSE(with_state([](auto& s) { return s.blocked; }));
}

TEST_F(InputThreadTest, TheLocalEscapeChordLeavesTheThreadUnlocked) {
  auto input = start();
  ASSERT_TRUE(input->request_input_lock(true));
  with_state([](auto& s) {
    s.escape = true;
    s.cv.notify_all();
  });
  ASSERT_TRUE(vtest::eventually([&] { return with_state([](auto& s) { return !s.escape; }); }));
  with_state([](auto& s) { s.refuse_block = true; });
  EXPECT_FALSE(input->request_input_lock(true)) << "the previous state is now unlocked";
  input.reset();
  EXPECT_EQ(with_state([](auto& s) { return s.log.back(); }), "block 1") << "nothing left to unlock at the end";
}

}  // namespace
}  // namespace helper
