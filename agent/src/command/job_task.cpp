#include "command/job_task.hpp"

#include "base/log.hpp"
#include "base/random.hpp"
#include "command/command_texts.hpp"
#include "command/output_lines.hpp"
#include "platform/job.hpp"
#include "runtime/queue.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"

namespace agent::command {

namespace {

using PumpDone = rt::AsyncQueue<PumpOutcome>;

asio::awaitable<void> pump_and_report(PumpArgs args, PumpDone::Sender done) {
  const auto outcome = co_await pump_command_output(std::move(args));
  // The job task is the only receiver; when it has already gone there is nobody to tell.
  static_cast<void>(done.try_push(outcome));
}

asio::awaitable<void> pump_ended(PumpDone::Receiver& done) { co_await done.async_wait_nonempty(); }
asio::awaitable<void> process_ended(std::shared_ptr<ExitSource> exit) { co_await exit->wait(); }
asio::awaitable<void> cancelled(rt::CancellationToken token) { co_await token.async_wait(); }

asio::awaitable<void> end_cancelled(const JobTaskArgs& args) {
  args.job->terminate();
  base::log::info(LOG_TARGET, LOG_CANCELLED, args.id, args.label);
  const proto::CommandMsg reply(proto::command::Exit{args.id, -1});
  co_await send_command_reply(args.outgoing, reply);
}

}  // namespace

asio::awaitable<void> send_command_reply(FrameSender outgoing, proto::CommandMsg msg) {
  auto frame = command_frame(msg);
  // A closed queue drops it: the viewer has gone.
  co_await outgoing.async_push(std::move(frame));
}

asio::awaitable<void> run_command_job(JobTaskArgs args) {
  auto exec = co_await asio::this_coro::executor;
  const rt::CancellationToken exited;
  auto [done_tx, done_rx] = PumpDone::make(1);
  PumpArgs pump{
      args.id,       args.child.stdout_source, args.child.stderr_source, args.outgoing, args.token, exited, args.drain,
      args.code_page};
  rt::spawn(exec, pump_and_report(std::move(pump), std::move(done_tx)));

  // Neither the end of the process nor that of the pump is preferred when both are there.
  std::optional<std::int32_t> code;
  std::optional<PumpOutcome> outcome;
  while (!outcome) {
    const auto take_pump = [&] {
      if (auto o = done_rx.try_pop()) outcome = *o;
      return outcome.has_value();
    };
    const auto take_exit = [&] {
      if (code) return false;
      code = args.child.exit->code();
      if (code) exited.cancel();
      return code.has_value();
    };
    const bool pump_first = base::random_bool();
    if (pump_first ? (take_pump() || take_exit()) : (take_exit() || take_pump())) continue;
    auto exit_wait = code ? rt::never() : process_ended(args.child.exit);
    auto woken = rt::first_of(pump_ended(done_rx), std::move(exit_wait));
    co_await std::move(woken);
  }

  if (*outcome == PumpOutcome::Cancelled) {
    co_await end_cancelled(args);
    co_return;
  }
  while (!code) {
    if (args.token.is_cancelled()) {
      co_await end_cancelled(args);
      co_return;
    }
    code = args.child.exit->code();
    if (code) break;
    auto woken = rt::first_of(cancelled(args.token), process_ended(args.child.exit));
    co_await std::move(woken);
  }

  base::log::info(LOG_TARGET, LOG_ENDED, args.id, *code, args.label);
  const auto left = args.job->detach();
  if (left > 0) base::log::info(LOG_TARGET, LOG_LEFT_RUNNING, args.id, left);
  const proto::CommandMsg reply(proto::command::Exit{args.id, *code});
  co_await send_command_reply(args.outgoing, reply);
}

}  // namespace agent::command
