#include "input_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace helper {

namespace {

// One answer from the thread to one waiting requester; a requester that stopped waiting refuses it.
class LockReply {
 public:
  // False when nobody takes the answer any more.
  bool deliver(bool answer) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    answer_ = answer;
    cv_.notify_all();
    return true;
  }
  std::optional<bool> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return answer_.has_value(); })) abandoned_ = true;
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<bool> answer_;
  bool abandoned_ = false;
};

namespace command {
struct Event {
  proto::InputMsg msg;
};
struct Lock {
  bool on = false;
  std::shared_ptr<LockReply> reply;
};
}  // namespace command
using InputCommand = std::variant<command::Event, command::Lock>;

struct Queue {
  std::mutex mutex;
  std::deque<InputCommand> items;
  bool closed = false;
  bool ended = false;  // the thread has gone
};

class InputWorker {
 public:
  InputWorker(std::shared_ptr<Queue> queue, std::unique_ptr<InputBackend>& backend,
              std::shared_ptr<const MonitorRectCell> monitor_rect)
      : queue_(std::move(queue)), backend_(*backend), monitor_rect_(std::move(monitor_rect)) {}

  void input_thread_main() {
    for (;;) {
      std::optional<InputCommand> next;
      {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->items.empty()) {
          next = std::move(queue_->items.front());
          queue_->items.pop_front();
        } else if (queue_->closed) {
          break;
        }
      }
      if (!next) {
        if (backend_.idle() == InputBackend::Woke::Escaped) locked_ = false;
        continue;
      }
      std::visit([this](auto& c) { handle(c); }, *next);
    }
    finish();
  }

 private:
  void handle(command::Lock& c) {
    (void)backend_.attach_input_desktop(false);  // without a desktop the block below fails and says so
    bool answer = lock_answer(c.on, backend_.block_input(c.on), locked_);
    // A lock nobody waits for any more would hold the PC while the helper believes it free.
    if (!c.reply->deliver(answer) && answer) {
      (void)backend_.block_input(false);
      answer = false;
    }
    locked_ = answer;
  }

  void handle(command::Event& c) {
    const auto rect = monitor_rect_->current();
    const bool needs_primary = std::holds_alternative<proto::input::MouseMove>(c.msg) && !rect;
    if (needs_primary && !backend_.attach_input_desktop(false)) return;
    const DesktopRect area = rect ? *rect : (needs_primary ? backend_.primary_monitor() : DesktopRect{});
    const auto actions = input_event_to_inputs(c.msg, area, wheel_);
    if (actions.empty()) return;
    if (!backend_.attach_input_desktop(false)) return;
    if (!backend_.inject(actions)) {
      if (!backend_.attach_input_desktop(true)) return;
      // The block went with the old connection.
      if (locked_ && !backend_.block_input(true)) locked_ = false;
      (void)backend_.inject(actions);  // a second shortfall is not tried again
    }
    for (const auto& a : actions) held_.note(a);
  }

  // Nothing the viewers pressed stays down, and the PC's input is free, once the thread is gone.
  void finish() {
    if (!held_.empty()) {
      const auto releases = held_.take_releases();
      if (backend_.attach_input_desktop(false)) (void)backend_.inject(releases);
    }
    if (locked_) (void)backend_.block_input(false);
    locked_ = false;
  }

  std::shared_ptr<Queue> queue_;
  InputBackend& backend_;
  std::shared_ptr<const MonitorRectCell> monitor_rect_;
  WheelRemainder wheel_;
  HeldInputs held_;
  bool locked_ = false;
};

class InputThread final : public InputInjector {
 public:
  InputThread(std::unique_ptr<InputBackend> backend, std::shared_ptr<const MonitorRectCell> monitor_rect,
              InputTimings timings)
      : backend_(std::move(backend)), queue_(std::make_shared<Queue>()), timings_(timings) {
    try {
      thread_ = std::thread([this, rect = std::move(monitor_rect)]() mutable {
        ::pthread_setname_np(::pthread_self(), "pq-input");
        InputWorker(queue_, backend_, std::move(rect)).input_thread_main();
        std::lock_guard lock(queue_->mutex);
        queue_->ended = true;
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "%s\n", fmt::format(fmt::runtime(INPUT_THREAD_FAILED), e.what()).c_str());
      std::_Exit(1);
    }
  }
  ~InputThread() override {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
    }
    backend_->wake();
    thread_.join();
  }

  void send_input_event(proto::InputMsg event) override { push(command::Event{std::move(event)}); }

  bool request_input_lock(bool on) override {
    auto reply = std::make_shared<LockReply>();
    if (!push(command::Lock{on, reply})) return false;
    return reply->wait(timings_.lock_wait).value_or(false);
  }

 private:
  bool push(InputCommand c) {
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->closed || queue_->ended) return false;
      queue_->items.push_back(std::move(c));
    }
    backend_->wake();
    return true;
  }

  std::unique_ptr<InputBackend> backend_;
  std::shared_ptr<Queue> queue_;
  InputTimings timings_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InputInjector> start_input_thread(std::unique_ptr<InputBackend> backend,
                                                  std::shared_ptr<const MonitorRectCell> monitor_rect,
                                                  InputTimings timings) {
  return std::make_unique<InputThread>(std::move(backend), std::move(monitor_rect), timings);
}

}  // namespace helper
