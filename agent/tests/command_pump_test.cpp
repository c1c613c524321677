// The pump's fixed order and deadline, and the job task's choices, with scripted streams.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "command/job_task.hpp"
#include "command/pump.hpp"
#include "command/registry.hpp"
#include "command_fakes.hpp"
#include "platform/job.hpp"
#include "testing/run.hpp"

namespace agent::command::testing {
namespace {

using namespace std::chrono_literals;

std::vector<Seen> drain(OutgoingQueue::Receiver& rx) {
  std::vector<Seen> out;
  while (auto frame = rx.try_pop()) {
    auto msg = proto::decode_command_msg(frame->payload);
    EXPECT_TRUE(msg);
    if (msg) {
      if (auto s = seen_of(*msg)) out.push_back(*s);
    }
  }
  return out;
}

struct PumpFixture {
  asio::io_context io;
  OutgoingQueue::Ends queue = OutgoingQueue::make(256);
  std::shared_ptr<FakeSource> out = std::make_shared<FakeSource>();
  std::shared_ptr<FakeSource> err = std::make_shared<FakeSource>();
  rt::CancellationToken token;
  rt::CancellationToken exited;

  PumpOutcome run(std::chrono::milliseconds drain_for = 2s) {
    PumpArgs args{7, out, err, queue.sender, token, exited, drain_for, 949};
    return vtest::run(io, pump_command_output(std::move(args)));
  }
};

TEST(CommandPumpTest, CancellationIsCheckedBeforeReadyOutput) {
  PumpFixture f;
  f.out->push("a\n");
  f.token.cancel();
  EXPECT_EQ(f.run(), PumpOutcome::Cancelled);
  EXPECT_TRUE(drain(f.queue.receiver).empty());
}

TEST(CommandPumpTest, StandardOutputIsReadFirstThenTheEndsAreFlushed) {
  PumpFixture f;
  *f.out = FakeSource({"o1\n", "o2\n", "tail", std::nullopt});
  *f.err = FakeSource({"e\n", std::nullopt});
  EXPECT_EQ(f.run(), PumpOutcome::Finished);
  EXPECT_EQ(drain(f.queue.receiver), (std::vector<Seen>{{"out", "o1"}, {"out", "o2"}, {"out", "tail"}, {"err", "e"}}));
  EXPECT_TRUE(f.out->closed());
  EXPECT_TRUE(f.err->closed());
}

TEST(CommandPumpTest, AfterTheExitOutputIsCollectedOnlyUntilTheDeadline) {
  PumpFixture f;
  f.out->push("partial");  // a background process keeps both pipes open
  f.exited.cancel();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.run(30ms), PumpOutcome::Finished);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_EQ(drain(f.queue.receiver), (std::vector<Seen>{{"out", "partial"}}));
  EXPECT_TRUE(f.out->closed());
  EXPECT_TRUE(f.err->closed());
}

TEST(CommandPumpTest, OutputThatNeverPausesStillEndsAtTheDeadline) {
  PumpFixture f;
  f.queue = OutgoingQueue::make();  // nobody drains it here
  f.out->repeat_forever("y\n");     // `yes &` left behind by the script
  f.exited.cancel();
  EXPECT_EQ(f.run(30ms), PumpOutcome::Finished);
  EXPECT_FALSE(drain(f.queue.receiver).empty());
  EXPECT_TRUE(f.out->closed());
}

TEST(CommandPumpTest, AClosedQueueEndsThePump) {
  PumpFixture f;
  f.out->push("x\n");
  f.queue.receiver.drop();
  EXPECT_EQ(f.run(), PumpOutcome::Finished);
}

TEST(CommandPumpTest, AdmissionChecksTheIdBeforeTheCount) {
  EXPECT_EQ(admit(false, 0), Admission::Accept);
  EXPECT_EQ(admit(false, MAX_COMMANDS - 1), Admission::Accept);
  EXPECT_EQ(admit(false, MAX_COMMANDS), Admission::TooMany);
  EXPECT_EQ(admit(true, MAX_COMMANDS), Admission::DuplicateId);
  EXPECT_EQ(admit(true, 1), Admission::DuplicateId);
}

struct JobFixture {
  asio::io_context io;
  OutgoingQueue::Ends queue = OutgoingQueue::make(256);
  std::shared_ptr<FakeSource> out = std::make_shared<FakeSource>();
  std::shared_ptr<FakeSource> err = std::make_shared<FakeSource>();
  std::shared_ptr<FakeExit> exit = std::make_shared<FakeExit>();
  rt::CancellationToken token;

  void run(std::chrono::milliseconds drain_for = 2s) {
    auto job = platform::Job::create();
    ASSERT_TRUE(job);
    JobTaskArgs args{7,
                     CommandChild{out, err, exit},
                     std::make_shared<platform::Job>(std::move(*job)),
                     token,
                     queue.sender,
                     "\"viewer\"",
                     drain_for,
                     949};
    vtest::run(io, run_command_job(std::move(args)));
  }
};

TEST(CommandJobTaskTest, TheCodeFollowsTheOutput) {
  JobFixture f;
  *f.out = FakeSource({"done\n", std::nullopt});
  *f.err = FakeSource({std::nullopt});
  f.exit->code_now = 3;
  f.run();
  EXPECT_EQ(drain(f.queue.receiver), (std::vector<Seen>{{"out", "done"}, {"exit", "3"}}));
}

TEST(CommandJobTaskTest, OutputThatEndsBeforeTheProcessWaitsForItsCode) {
  JobFixture f;
  *f.out = FakeSource({std::nullopt});
  *f.err = FakeSource({std::nullopt});
  asio::steady_timer later(f.io, 20ms);
  later.async_wait([&](std::error_code) { f.exit->code_now = 0; });
  f.run();
  EXPECT_EQ(drain(f.queue.receiver), (std::vector<Seen>{{"exit", "0"}}));
}

TEST(CommandJobTaskTest, ACancelWhileDrainingAfterTheExitIsACancel) {
  JobFixture f;
  f.out->push("still\n");  // and never ends
  f.exit->code_now = 0;
  asio::steady_timer later(f.io, 20ms);
  later.async_wait([&](std::error_code) { f.token.cancel(); });
  f.run(10s);
  EXPECT_EQ(drain(f.queue.receiver), (std::vector<Seen>{{"out", "still"}, {"exit", "-1"}}));
}

}  // namespace
}  // namespace agent::command::testing
