#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using vtest::eventually;
using vtest::run_to_end;

// Jobs that block until the test lets them go; released in the destructor so a failing test still ends.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  bool open_done = false;
  void open() {
    if (!open_done) open_promise.set_value();
    open_done = true;
  }
  ~Gate() { open(); }
};

asio::awaitable<int> blocking_value(BlockingPool& pool, int v) {
  auto job = [v] { return v * 2; };
  co_return co_await run_blocking(pool, job);
}

asio::awaitable<void> blocking_throw(BlockingPool& pool) {
  auto job = [] { throw std::runtime_error("disk gone"); };
  co_await run_blocking(pool, job);
}

TEST(RunBlocking, ResumesWithTheJobsResultOrItsException) {
  asio::io_context io;
  BlockingPool pool;
  EXPECT_EQ(run_to_end(io, blocking_value(pool, 21)), 42);
  try {
    run_to_end(io, blocking_throw(pool));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
}

asio::awaitable<int> wait_for_gate(BlockingPool& pool, std::shared_future<void> opened, std::atomic<bool>& started,
                                   std::atomic<bool>& finished, std::atomic<bool>& job_freed) {
  auto job = [opened, &started, &finished, flag = DropFlag(job_freed)] {
    started = true;
    opened.wait();
    finished = true;
    return 1;
  };
  co_return co_await run_blocking(pool, std::move(job));
}

TEST(RunBlocking, AbandonedAwaitEndsWhileTheJobRunsOnUnobserved) {
  asio::io_context io;
  BlockingPool pool;
  Gate gate;
  CancellationToken token;
  std::atomic<bool> started{false}, finished{false}, job_freed{false};
  std::thread canceller([&] {
    if (eventually([&] { return started.load(); })) token.cancel();
  });
  auto r = run_to_end(io, race(token, wait_for_gate(pool, gate.opened, started, finished, job_freed)));
  canceller.join();
  EXPECT_EQ(r, std::nullopt);
  EXPECT_FALSE(finished);  // the await ended while the job was still blocked
  gate.open();
  EXPECT_TRUE(eventually([&] { return job_freed.load(); }));  // ran to its end; its result went nowhere
  EXPECT_TRUE(finished);
}

TEST(BlockingPool, StillRunsAJobWhileOthersBlockWithoutLimit) {
  asio::io_context io;
  BlockingPool pool;
  Gate gate;
  constexpr int BLOCKED = 8;
  std::atomic<int> blocked{0};
  for (int i = 0; i < BLOCKED; ++i) {
    ASSERT_TRUE(spawn_blocking(pool, [&blocked, opened = gate.opened] {
      ++blocked;
      opened.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return blocked == BLOCKED; }));
  EXPECT_EQ(run_to_end(io, blocking_value(pool, 5)), 10);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(BLOCKED + 1));
  gate.open();
}

std::thread::id thread_of_job(BlockingPool& pool) {
  std::promise<std::thread::id> id;
  auto f = id.get_future();
  EXPECT_TRUE(spawn_blocking(pool, [&id] { id.set_value(std::this_thread::get_id()); }));
  return f.get();
}

TEST(BlockingPool, ReusesAnIdleThread) {
  BlockingPool pool({.max_threads = 4, .idle_timeout = 60s, .thread_name = "rt-test-pool"});
  const auto first = thread_of_job(pool);
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  EXPECT_EQ(thread_of_job(pool), first);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, IdleThreadEndsAfterTheIdleTimeout) {
  BlockingPool pool({.max_threads = 4, .idle_timeout = 1ms, .thread_name = "rt-test-pool"});
  thread_of_job(pool);
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

asio::awaitable<std::string> aborted_or_value(BlockingPool& pool) {
  try {
    co_return std::to_string(co_await blocking_value(pool, 1));
  } catch (const std::system_error& e) {
    co_return e.code() == asio::error::operation_aborted ? "aborted" : "other";
  }
}

TEST(BlockingPool, AfterShutdownJobsAreRefusedAndAwaitsAbort) {
  asio::io_context io;
  BlockingPool pool;
  EXPECT_TRUE(pool.shutdown(1s));
  EXPECT_FALSE(spawn_blocking(pool, [] {}));
  EXPECT_EQ(run_to_end(io, aborted_or_value(pool)), "aborted");
}

// What try_blocking answered into `answer`, or "aborted" when the await unwound.
asio::awaitable<void> try_blocking_answer(std::shared_ptr<BlockingPool> pool, std::shared_future<void> opened,
                                          std::atomic<bool>& started, int mode, std::string& answer) {
  auto job = [opened, &started, mode]() -> int {
    started = true;
    opened.wait();
    if (mode == 1) throw std::runtime_error("disk gone");
    return 7;
  };
  try {
    auto r = co_await try_blocking(pool, std::move(job));
    answer = r ? std::to_string(*r) : "no result";
  } catch (const std::system_error& e) {
    answer = e.code() == asio::error::operation_aborted ? "aborted" : "other";
  }
}

TEST(TryBlocking, AFailedJobIsNoResultButAnAbortUnwinds) {
  struct Case {
    const char* name;
    int mode;        // 0: a value, 1: the job throws
    bool shut_down;  // the pool refuses the job
    bool cancel;     // the await is aborted while the job runs
    std::string answer;
  };
  const Case cases[] = {
      {"value", 0, false, false, "7"},
      {"job throws", 1, false, false, "no result"},
      {"pool refuses", 0, true, false, "no result"},
      {"await aborted", 0, false, true, "aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pool = std::make_shared<BlockingPool>();
    if (c.shut_down) {
      ASSERT_TRUE(pool->shutdown(1s));
    }
    Gate gate;
    std::atomic<bool> started{false};
    if (!c.cancel) gate.open();
    std::string answer;
    auto abort = spawn_abortable(io.get_executor(), try_blocking_answer(pool, gate.opened, started, c.mode, answer));
    if (c.cancel) {
      std::thread canceller([&] {
        if (eventually([&] { return started.load(); })) abort.abort();
      });
      io.run();
      canceller.join();
    } else {
      io.run();
    }
    EXPECT_EQ(answer, c.answer);
  }
}

}  // namespace
}  // namespace rt
