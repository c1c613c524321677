// The part thread: its start report in every form, commands that wake it at once, the order of what is queued
// before the stop, the join, and its name.

#include "part_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "testing/eventually.hpp"

namespace helper {
namespace {

using namespace std::chrono_literals;

// Takes commands until the stop, waiting for each without a limit; records what it got (`got` is read once
// the thread was joined, `taken` while it runs).
struct Recorder {
  std::shared_ptr<std::vector<int>> got = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::atomic<std::size_t>> taken = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  void operator()(Mailbox<int>& mailbox, StartReport& report) {
    report.started();
    for (;;) {
      while (auto command = mailbox.take()) {
        got->push_back(*command);
        ++*taken;
      }
      if (mailbox.ended()) break;
      (void)mailbox.wait(std::nullopt);
    }
    *ended = true;
  }
};

TEST(PartThread, ACommandWakesThePartAtOnceAndTheDropEndsItAfterWhatWasQueued) {
  Recorder recorder;
  auto part = start_part_thread<int>({"pq-test", "ended"}, recorder);
  ASSERT_TRUE(part) << part.error();
  // The part waits without a deadline: only the mailbox's wake-up can bring these.
  ASSERT_TRUE((*part)->post(1));
  EXPECT_TRUE(vtest::eventually([&] { return *recorder.taken == 1; }));
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE((*part)->post(i));
  part->reset();
  EXPECT_TRUE(recorder.ended->load()) << "joined";
  EXPECT_EQ(*recorder.got, (std::vector<int>{1, 2, 3, 4, 5})) << "everything queued before the stop, in order";
}

TEST(PartThread, APartThatHasEndedRefusesCommands) {
  auto part = start_part_thread<int>({"pq-test", "ended"}, [](Mailbox<int>&, StartReport& report) {
    report.started();  // and ends at once
  });
  ASSERT_TRUE(part);
  EXPECT_TRUE(vtest::eventually([&] { return !(*part)->post(1); }));
}

TEST(PartThread, TheStartReportInEveryForm) {
  const auto failing = [](Mailbox<int>&, StartReport& report) { report.failed("창을 만들 수 없음"); };
  const auto silent = [](Mailbox<int>&, StartReport&) {};
  const ThreadStarter cannot_start = [](std::move_only_function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  const ThreadStarter never_runs = [](std::move_only_function<void()>) { return std::thread([] {}); };
  struct Case {
    const char* name;
    std::function<void(Mailbox<int>&, StartReport&)> body;
    ThreadStarter starter;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reported", failing, {}, "창을 만들 수 없음"},
      {"ended without a word", silent, {}, "스레드가 먼저 끝남"},
      {"never made", silent, cannot_start, "Resource temporarily unavailable (os error 11)"},
      {"made but never ran the part", failing, never_runs, "스레드가 먼저 끝남"},
  };
  for (const auto& c : cases) {
    auto part = start_part_thread<int>({"pq-test", "스레드가 먼저 끝남", c.starter}, c.body);
    ASSERT_FALSE(part) << c.name;
    EXPECT_EQ(part.error(), c.error) << c.name;
  }
}

TEST(PartThread, RunsUnderItsName) {
  auto name = std::make_shared<std::string>();
  auto part = start_part_thread<int>({"pq-capture", "ended"}, [name](Mailbox<int>&, StartReport& report) {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    *name = buf;
    report.started();
  });
  ASSERT_TRUE(part);
  part->reset();
  EXPECT_EQ(*name, "pq-capture");
}

TEST(PartThread, AWaitEndsAtItsDeadlineOrAtTheWakeUp) {
  Waker waker;
  EXPECT_EQ(wait_for_wake(waker, std::chrono::steady_clock::now() + 1ms), Woke::Deadline);
  waker.wake();
  waker.wake();
  EXPECT_EQ(wait_for_wake(waker, std::nullopt), Woke::WakeUp);
  EXPECT_EQ(wait_for_wake(waker, std::chrono::steady_clock::now()), Woke::Deadline) << "both wake-ups drained";
}

}  // namespace
}  // namespace helper
