// The screen session's task: its event queue and deadline timer around the session state, the launch task and
// the scope of the tasks it starts, and the viewers' side of the link.

#include "agent/screen_session.hpp"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "agent/helper_launcher.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_scope.hpp"
#include "screen/screen_session.hpp"
#include "screen/screen_texts.hpp"
#include "screen/viewer_input.hpp"

namespace agent {

base::Result<void> send_sas_unavailable() { return std::unexpected(base::IoError::from_errno(EPERM)); }

namespace screen {

namespace {

// Posts what the pipe tasks read or hit into the session's queue.
class EventSink final : public helper_link::HelperPipeSink {
 public:
  explicit EventSink(SessionEvents::Sender events) : events_(std::move(events)) {}
  bool message(std::uint64_t generation, proto::HelperToAgent msg) override {
    return events_.try_push(event::HelperMessage{generation, std::move(msg)}) == rt::PushResult::Pushed;
  }
  void failed(std::uint64_t generation, std::string text) override {
    (void)events_.try_push(event::HelperPipeError{generation, std::move(text)});  // lost only with the session
  }

 private:
  SessionEvents::Sender events_;
};

asio::awaitable<void> launch_task(std::shared_ptr<const HelperLauncher> launcher, SessionEvents::Sender events,
                                  std::shared_ptr<rt::TaskScope> scope, std::uint64_t generation,
                                  helper_link::HelperPipeTimings timings) {
  if (!launcher) {
    (void)events.try_push(event::HelperLaunched{base::io_fail(base::IoKind::Unsupported, std::string(NO_LAUNCHER))});
    co_return;
  }
  auto launched = co_await launcher->launch();
  if (!launched) {
    (void)events.try_push(event::HelperLaunched{std::unexpected(std::move(launched.error()))});
    co_return;
  }
  const auto console_session = launched->console_session;
  auto sink = std::make_shared<EventSink>(events);
  auto connection = helper_link::attach_helper(*scope, std::move(*launched), std::move(sink), generation, timings);
  // Lost only when the session has gone, which releases the helper with its connection.
  (void)events.try_push(event::HelperLaunched{AttachedHelper{generation, console_session, std::move(connection)}});
}

// The session's ports, and the scope of every task it starts: launches, and the pipe tasks of its helpers
// with the ends of the released ones. Its end aborts the launches and releases the helpers, which then end
// after their grace.
class TaskPorts final : public ScreenPorts {
 public:
  TaskPorts(asio::any_io_executor strand, std::shared_ptr<const HelperLauncher> launcher, SasSender sas,
            SessionEvents::Sender events, helper_link::HelperPipeTimings timings)
      : strand_(std::move(strand)),
        launcher_(std::move(launcher)),
        sas_(std::move(sas)),
        events_(std::move(events)),
        timings_(timings) {}
  ~TaskPorts() override { tasks_->cancel(); }

  void launch(std::uint64_t generation) override {
    // A launch holds the scope for its attach, which then starts nothing once the session has gone.
    (void)tasks_->spawn(strand_, launch_task(launcher_, events_, tasks_, generation, timings_));
  }
  std::optional<std::uint32_t> console_session() override {
    return launcher_ ? launcher_->console_session() : std::nullopt;
  }
  base::Result<void> send_sas() override { return sas_ ? sas_() : send_sas_unavailable(); }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<const HelperLauncher> launcher_;
  SasSender sas_;
  SessionEvents::Sender events_;
  helper_link::HelperPipeTimings timings_;
  std::shared_ptr<rt::TaskScope> tasks_ = std::make_shared<rt::TaskScope>();
};

class SharedViewer final : public ScreenViewer {
 public:
  SharedViewer(SessionEvents::Sender events, std::shared_ptr<const std::atomic<bool>> hold, std::uint64_t viewer,
               rt::CancellationToken token)
      : events_(std::move(events)), hold_(std::move(hold)), viewer_(viewer), token_(std::move(token)) {}

  rt::CancellationToken token() const override { return token_; }
  void control(proto::VideoMsg msg) override {
    if (std::holds_alternative<proto::video::StopView>(msg)) post_releases();
    post(event::ViewerControl{viewer_, std::move(msg)});
  }
  void input(proto::InputMsg event) override {
    if (hold_ && hold_->load() && !passes_input_hold(event)) return;
    for (auto& forwarded : held_.track(event)) post(event::ViewerInput{viewer_, std::move(forwarded)});
  }
  void clipboard(std::string text) override { post(event::ViewerClipboard{viewer_, std::move(text)}); }
  void release() override {
    post_releases();
    post(event::ViewerLeft{viewer_});
  }

 private:
  void post_releases() {
    for (auto& release : held_.release_events()) post(event::ViewerInput{viewer_, std::move(release)});
  }
  void post(SessionEvent event) { (void)events_.try_push(std::move(event)); }  // lost when the session is gone

  SessionEvents::Sender events_;
  std::shared_ptr<const std::atomic<bool>> hold_;
  std::uint64_t viewer_;
  rt::CancellationToken token_;
  HeldInput held_;
};

class SessionHandle final : public ScreenSessionHandle {
 public:
  SessionHandle(SessionEvents::Sender events, rt::AbortHandle task, std::shared_ptr<const std::atomic<bool>> hold)
      : events_(std::move(events)), task_(std::move(task)), hold_(std::move(hold)) {}
  ~SessionHandle() override { task_.abort(); }

  std::unique_ptr<ScreenViewer> join(std::string_view name, FrameSender frames) override {
    const auto viewer = next_viewer_.fetch_add(1);
    rt::CancellationToken token;
    (void)events_.try_push(event::ViewerJoined{viewer, std::string(name), std::move(frames), token});
    return std::make_unique<SharedViewer>(events_, hold_, viewer, token);
  }

 private:
  SessionEvents::Sender events_;
  rt::AbortHandle task_;
  std::atomic<std::uint64_t> next_viewer_{1};
  const std::shared_ptr<const std::atomic<bool>> hold_;
};

}  // namespace

asio::awaitable<void> run_screen_session(SessionEvents::Receiver events, std::unique_ptr<ScreenPorts> ports,
                                         ScreenSessionParams params, bool clipboard_allowed, bool privacy_allowed,
                                         const base::Clock* clock) {
  const auto executor = co_await asio::this_coro::executor;
  ScreenSession session(*ports, params, clipboard_allowed, privacy_allowed, clock->now());
  asio::steady_timer timer(executor);
  for (;;) {
    // A due deadline and a waiting event are both served in one pass, so neither can starve the other.
    bool served = false;
    if (const auto due = session.next_deadline(); due && *due <= clock->now()) {
      session.tick(clock->now());
      served = true;
    }
    if (auto next = events.try_pop()) {
      session.handle(std::move(*next), clock->now());
      served = true;
    }
    if (served) continue;
    if (events.is_ended()) co_return;
    const auto deadline = session.next_deadline();
    if (!deadline) {
      co_await events.async_wait_nonempty(executor, asio::use_awaitable);
      continue;
    }
    timer.expires_after(*deadline - clock->now());
    auto sleep = timer.async_wait(asio::use_awaitable);
    auto arrival = events.async_wait_nonempty(executor, asio::use_awaitable);
    co_await rt::first_of(std::move(sleep), std::move(arrival));
  }
}

}  // namespace screen

std::shared_ptr<ScreenSessionHandle> start_screen_session(ScreenSessionSetup setup) {
  const auto strand = asio::make_strand(setup.executor);
  auto [events, events_rx] = screen::SessionEvents::make();
  const helper_link::HelperPipeTimings timings{setup.params.helper_end_grace, setup.params.helper_write_stall};
  auto ports = std::make_unique<screen::TaskPorts>(strand, std::move(setup.launcher), std::move(setup.send_sas), events,
                                                   timings);
  auto task = rt::spawn_abortable(
      strand, screen::run_screen_session(std::move(events_rx), std::move(ports), setup.params, setup.clipboard_allowed,
                                         setup.privacy_allowed, setup.clock));
  return std::make_shared<screen::SessionHandle>(std::move(events), std::move(task), std::move(setup.input_hold));
}

}  // namespace agent
