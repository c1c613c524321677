#include "input_thread.hpp"

#include <optional>
#include <variant>

namespace helper {

namespace {

namespace command {
struct Event {
  proto::InputMsg msg;
};
struct Lock {
  bool on = false;
};
}  // namespace command
using InputCommand = std::variant<command::Event, command::Lock>;

class InputWorker {
 public:
  InputWorker(InputBackend& backend, std::shared_ptr<const MonitorRectCell> monitor_rect, DesktopEvents events)
      : backend_(backend), monitor_rect_(std::move(monitor_rect)), events_(std::move(events)) {}

  void run(Mailbox<InputCommand>& mailbox) {
    (void)attach(false);
    for (;;) {
      auto commands = mailbox.take_all();
      for (auto& c : commands) std::visit([this](auto& each) { handle(each); }, c);
      if (!commands.empty()) continue;
      if (mailbox.ended()) break;
      switch (backend_.idle(*mailbox.waker())) {
        case InputBackend::Woke::Work: break;
        case InputBackend::Woke::Escaped: lock_went(); break;
        case InputBackend::Woke::Lost:
          // The block went with the connection; while it is wanted it is taken again on a new one at once.
          if (locked_) (void)attach(true);
          break;
      }
    }
    finish();
  }

 private:
  // Every new connection lets go of what an earlier helper left pressed (once) and takes the block again
  // while it is wanted.
  bool attach(bool force) {
    switch (backend_.attach_input_desktop(force)) {
      case InputBackend::Attach::Kept: return true;
      case InputBackend::Attach::Failed: lock_went(); return false;
      case InputBackend::Attach::Fresh:
        release_stale();
        if (locked_ && !backend_.block_input(true)) lock_went();
        return true;
    }
    return false;
  }

  void release_stale() {
    if (released_stale_) return;
    released_stale_ = true;
    backend_.release_stale_input();
  }

  void lock_went() {
    if (!locked_) return;
    locked_ = false;
    events_(desktop_event::LockLifted{});
  }

  void handle(const command::Lock& c) {
    // The answer says it all: the block is not taken again on its own first.
    const auto attached = backend_.attach_input_desktop(false);
    if (attached == InputBackend::Attach::Fresh) release_stale();
    // A new connection (or none) holds no block, whatever was answered before.
    const bool before = attached == InputBackend::Attach::Kept && locked_;
    locked_ = lock_answer(c.on, backend_.block_input(c.on), before);
    events_(desktop_event::LockAnswer{locked_});
  }

  void handle(const command::Event& c) {
    const auto published = monitor_rect_->current().pointer_area();
    const bool is_move = std::holds_alternative<proto::input::MouseMove>(c.msg);
    if (is_move && !published && !attach(false)) return;
    const DesktopRect area = published ? *published : (is_move ? backend_.screen_area() : DesktopRect{});
    const auto actions = input_event_to_inputs(c.msg, area, wheel_);
    if (actions.empty()) return;
    if (!attach(false)) return;
    if (!backend_.inject(actions)) {
      if (!attach(true)) return;
      (void)backend_.inject(actions);  // a second shortfall is not tried again
    }
    for (const auto& a : actions) held_.note(a);
  }

  // Nothing the viewers pressed stays down, and the PC's input is free, once the thread is gone.
  void finish() {
    if (!held_.empty()) {
      const auto releases = held_.take_releases();
      if (backend_.attach_input_desktop(false) != InputBackend::Attach::Failed) (void)backend_.inject(releases);
    }
    if (locked_) (void)backend_.block_input(false);
    locked_ = false;
  }

  InputBackend& backend_;
  std::shared_ptr<const MonitorRectCell> monitor_rect_;
  DesktopEvents events_;
  WheelRemainder wheel_;
  HeldInputs held_;
  bool locked_ = false;
  bool released_stale_ = false;
};

class InputThread final : public InputInjector {
 public:
  explicit InputThread(std::unique_ptr<PartThread<InputCommand>> part) : part_(std::move(part)) {}
  void send_input_event(proto::InputMsg event) override { (void)part_->post(command::Event{std::move(event)}); }
  // A thread that has ended answers nothing; the requester's deadline counts that as refused.
  void request_input_lock(bool on) override { (void)part_->post(command::Lock{on}); }

 private:
  std::unique_ptr<PartThread<InputCommand>> part_;
};

}  // namespace

Started<InputInjector> start_input_thread(std::unique_ptr<InputBackend> backend,
                                          std::shared_ptr<const MonitorRectCell> monitor_rect, DesktopEvents events,
                                          ThreadStarter starter) {
  auto part = start_part_thread<InputCommand>(
      {"pq-input", INPUT_THREAD_ENDED, std::move(starter)},
      [backend = std::move(backend), rect = std::move(monitor_rect), events = std::move(events)](
          Mailbox<InputCommand>& mailbox, StartReport& report) mutable {
        // The backend ends on this thread, which its connection belongs to.
        const auto owned = std::move(backend);
        report.started();
        InputWorker(*owned, std::move(rect), std::move(events)).run(mailbox);
      });
  if (!part) return std::unexpected(std::move(part.error()));
  return std::make_unique<InputThread>(std::move(*part));
}

}  // namespace helper
