// The input thread over a fake desktop: order, the lock's answers as events that nobody waits for, the
// reconnect that takes the lock again, what an earlier helper left pressed, and what it lets go of when it ends.

#include "input_thread.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "desktop_events.hpp"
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
  // "attach", "attach!" (a new connection, forced), "release stale", "block 1", "block 0", "lost"
  std::vector<std::string> log;
  bool blocked = false;
  bool refuse_block = false;
  bool unreachable = false;  // no connection can be made
  int shortfalls = 0;        // the next injections that fail
  bool gate_block = false;   // block_input waits until opened
  bool gate_open = false;
  bool escape = false;  // the next idle reports the escape chord
  bool lose = false;    // the next idle reports the connection lost
  Waker poke;           // ends an idle wait, so that it looks at the flags above
};

class FakeBackend final : public InputBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDesktopState> s) : s_(std::move(s)) {}
  Attach attach_input_desktop(bool force) override {
    std::lock_guard lock(s_->mutex);
    if (attached_ && !force) return Attach::Kept;
    if (s_->unreachable) {
      attached_ = false;
      return Attach::Failed;
    }
    s_->log.push_back(force ? "attach!" : "attach");
    attached_ = true;
    s_->blocked = false;
    return Attach::Fresh;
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
    if (on && (s_->refuse_block || !attached_)) return false;
    s_->blocked = on;
    return true;
  }
  void release_stale_input() override {
    std::lock_guard lock(s_->mutex);
    s_->log.push_back("release stale");
  }
  DesktopRect screen_area() override { return DesktopRect{0, 0, 1920, 1080}; }
  Woke idle(const Waker& waker) override {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (std::exchange(s_->escape, false)) {
          s_->blocked = false;
          return Woke::Escaped;
        }
        if (std::exchange(s_->lose, false)) {
          s_->log.push_back("lost");
          s_->blocked = false;
          attached_ = false;
          return Woke::Lost;
        }
      }
      pollfd fds[2] = {{waker.fd(), POLLIN, 0}, {s_->poke.fd(), POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents & POLLIN) s_->poke.drain();
      if (fds[0].revents & POLLIN) {
        waker.drain();
        return Woke::Work;
      }
    }
  }

 private:
  std::shared_ptr<FakeDesktopState> s_;
  bool attached_ = false;
};

struct InputThreadTest : ::testing::Test {
  std::shared_ptr<FakeDesktopState> state = std::make_shared<FakeDesktopState>();
  std::shared_ptr<MonitorRectCell> rect = std::make_shared<MonitorRectCell>();
  testing::DesktopEventLog events;
  std::unique_ptr<InputInjector> start() {
    auto started = start_input_thread(std::make_unique<FakeBackend>(state), rect, events.sink());
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }
  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(state->mutex);
    return f(*state);
  }
  // Sets a flag for the thread's idle wait and ends that wait.
  template <class F>
  void poke(F f) {
    with_state(f);
    state->poke.wake();
  }
  std::vector<XAction> injected() {
    return with_state([](auto& s) { return s.injected; });
  }
  std::vector<std::string> log() {
    return with_state([](auto& s) { return s.log; });
  }
  bool blocked() {
    return with_state([](auto& s) { return s.blocked; });
  }
};

TEST_F(InputThreadTest, MovesFollowThePublishedMonitorsAndEventsKeepTheirOrder) {
  auto input = start();
  input->send_input_event(MouseMove{65535, 65535});
  ASSERT_FALSE(events.lock(*input, false));  // a barrier: answered after the move
  rect->publish_monitor_rect(DesktopRect{1920, 0, 3840, 1080}, DesktopRect{0, 0, 1920, 1080});
  input->send_input_event(MouseMove{0, 0});
  ASSERT_FALSE(events.lock(*input, false));
  rect->publish_monitor_rect(std::nullopt, DesktopRect{0, 0, 1280, 1024});
  input->send_input_event(MouseMove{65535, 65535});
  input->send_input_event(Key{0x1E, false, 0x41, true});
  input->send_input_event(Key{0x1E, false, 0x41, false});
  input->send_input_event(ReleaseAll{});
  input->send_input_event(CtrlAltDel{});
  input.reset();
  EXPECT_EQ(injected(), (std::vector<XAction>{{K::Motion, 1919, 1079, false},
                                              {K::Motion, 1920, 0, false},
                                              {K::Motion, 1279, 1023, false},
                                              {K::Key, 38, 0, true},
                                              {K::Key, 38, 0, false}}))
      << "the whole screen before anything was published, then the captured monitor, then the primary one";
}

TEST_F(InputThreadTest, LockAnswersFollowTheRule) {
  auto input = start();
  EXPECT_TRUE(events.lock(*input, true));
  EXPECT_TRUE(blocked());
  with_state([](auto& s) { s.refuse_block = true; });
  EXPECT_TRUE(events.lock(*input, true)) << "a failed lock keeps the previous state";
  EXPECT_FALSE(events.lock(*input, false));
  EXPECT_FALSE(blocked());
  EXPECT_FALSE(events.lock(*input, true)) << "refused while free";
}

TEST_F(InputThreadTest, NobodyWaitsForTheLocksAnswer) {
  auto input = start();
  with_state([](auto& s) { s.gate_block = true; });
  input->request_input_lock(true);  // returns while the thread is held up in the block
  EXPECT_FALSE(events.next(std::chrono::milliseconds(50))) << "no answer yet";
  with_state([](auto& s) {
    s.gate_open = true;
    s.cv.notify_all();
  });
  EXPECT_TRUE(events.answer()) << "the answer comes once the block is done";
}

TEST_F(InputThreadTest, WhatAnEarlierHelperLeftPressedIsLetGoOnceAtTheStart) {
  auto input = start();
  ASSERT_FALSE(events.lock(*input, false));
  EXPECT_EQ(log(), (std::vector<std::string>{"attach", "release stale", "block 0"})) << "before any viewer's event";
  with_state([](auto& s) { s.shortfalls = 1; });
  input->send_input_event(Key{0x1E, false, 0x41, true});
  ASSERT_FALSE(events.lock(*input, false));
  EXPECT_EQ(log(), (std::vector<std::string>{"attach", "release stale", "block 0", "lost", "attach!", "block 0"}))
      << "a later connection lets go of nothing: what it holds is ours";
}

TEST_F(InputThreadTest, AConnectionMadeLaterLetsGoOfWhatWasLeftPressed) {
  with_state([](auto& s) { s.unreachable = true; });
  auto input = start();
  with_state([](auto& s) { s.unreachable = false; });
  input->send_input_event(Key{0x1E, false, 0x41, true});
  ASSERT_FALSE(events.lock(*input, false));
  EXPECT_EQ(log(), (std::vector<std::string>{"attach", "release stale", "block 0"}));
}

TEST_F(InputThreadTest, AFailedInjectionReconnectsOnceAndTakesTheLockAgain) {
  auto input = start();
  ASSERT_TRUE(events.lock(*input, true));
  with_state([](auto& s) { s.shortfalls = 1; });
  input->send_input_event(MouseButton{proto::PointerButton::Left, true});
  input->send_input_event(MouseButton{proto::PointerButton::Left, false});
  ASSERT_FALSE(events.lock(*input, false));
  EXPECT_EQ(injected(), (std::vector<XAction>{{K::Button, 1, 0, true}, {K::Button, 1, 0, false}}));
  EXPECT_EQ(log(),
            (std::vector<std::string>{"attach", "release stale", "block 1", "lost", "attach!", "block 1", "block 0"}));

  with_state([](auto& s) { s.shortfalls = 2; });
  input->send_input_event(Key{0x1E, false, 0x41, true});
  ASSERT_FALSE(events.lock(*input, false));
  EXPECT_EQ(injected().size(), 2u) << "a second shortfall drops the event";
}

TEST_F(InputThreadTest, AConnectionLostWhileIdleTakesTheLockAgainAtOnce) {
  auto input = start();
  ASSERT_TRUE(events.lock(*input, true));
  poke([](auto& s) { s.lose = true; });
  EXPECT_TRUE(vtest::eventually([&] { return log().size() == 6; }));
  EXPECT_EQ(log(), (std::vector<std::string>{"attach", "release stale", "block 1", "lost", "attach!", "block 1"}));
  EXPECT_TRUE(blocked());
  EXPECT_TRUE(events.empty()) << "still locked: nothing to tell";

  with_state([](auto& s) { s.refuse_block = true; });
  poke([](auto& s) { s.lose = true; });
  const auto told = events.next();
  ASSERT_TRUE(told);
  EXPECT_TRUE(std::holds_alternative<desktop_event::LockLifted>(*told)) << "it could not be taken again";
  EXPECT_FALSE(blocked());
}

TEST_F(InputThreadTest, AConnectionLostWhileUnlockedIsMadeAgainAtTheNextEvent) {
  auto input = start();
  poke([](auto& s) { s.lose = true; });
  EXPECT_TRUE(vtest::eventually([&] { return log().size() == 3; }));
  input->send_input_event(Key{0x1E, false, 0x41, true});
  ASSERT_FALSE(events.lock(*input, false));
  EXPECT_EQ(log(), (std::vector<std::string>{"attach", "release stale", "lost", "attach", "block 0"}));
  EXPECT_EQ(injected().size(), 1u);
}

TEST_F(InputThreadTest, ADesktopThatCannotBeReachedAgainLiftsTheLock) {
  auto input = start();
  ASSERT_TRUE(events.lock(*input, true));
  with_state([](auto& s) { s.unreachable = true; });
  poke([](auto& s) { s.lose = true; });
  const auto told = events.next();
  ASSERT_TRUE(told);
  EXPECT_TRUE(std::holds_alternative<desktop_event::LockLifted>(*told));
}

TEST_F(InputThreadTest, WhatIsHeldIsLetGoAndTheLockLiftedWhenTheThreadEnds) {
  auto input = start();
  input->send_input_event(Key{0x1D, false, 0xA2, true});  // left Ctrl
  input->send_input_event(Key{0x2A, false, 0xA0, true});  // left Shift
  input->send_input_event(MouseButton{proto::PointerButton::Right, true});
  input->send_input_event(Key{0x2A, false, 0xA0, false});
  ASSERT_TRUE(events.lock(*input, true));
  input.reset();
  const auto all = injected();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(std::vector<XAction>(all.begin() + 4, all.end()),
            (std::vector<XAction>{{K::Key, 37, 0, false}, {K::Button, 3, 0, false}}));
  EXPECT_EQ(log().back(), "block 0");
  EXPECT_FALSE(blocked());
}

TEST_F(InputThreadTest, TheLocalEscapeChordIsToldAndLeavesTheThreadUnlocked) {
  auto input = start();
  ASSERT_TRUE(events.lock(*input, true));
  poke([](auto& s) { s.escape = true; });
  const auto told = events.next();
  ASSERT_TRUE(told);
  EXPECT_TRUE(std::holds_alternative<desktop_event::LockLifted>(*told));
  with_state([](auto& s) { s.refuse_block = true; });
  EXPECT_FALSE(events.lock(*input, true)) << "the previous state is now unlocked";
  input.reset();
  EXPECT_EQ(log().back(), "block 1") << "nothing left to unlock at the end";
}

TEST_F(InputThreadTest, AThreadThatCannotBeMadeSaysWhy) {
  const ThreadStarter cannot = [](std::move_only_function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  auto started = start_input_thread(std::make_unique<FakeBackend>(state), rect, events.sink(), cannot);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), thread_start_error(std::system_error(EAGAIN, std::generic_category())));
}

}  // namespace
}  // namespace helper
