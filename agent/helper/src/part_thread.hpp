#pragma once

// The one way the helper runs a desktop part (capture, input, clipboard, privacy screen, indicator): a named
// thread with a mailbox of commands that wakes it through an eventfd, a start report that says whether the
// part could start and, if not, why, and a handle whose drop closes the mailbox and always joins the thread.
//
// The part's loop waits on one set of descriptors that includes the mailbox's wake-up (and its X connection,
// where it has one), so a command or the stop is seen at once; nothing is ever detached. No caller waits on a
// part once it has started: what a part has to say goes to the loop as an event of its own.

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/handoff.hpp"

namespace helper {

// An eventfd that other threads write to end a part's wait; the part drains it before it looks at what
// woke it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() const;
  int fd() const { return fd_; }
  void drain() const;

 private:
  int fd_;
};

enum class Woke { WakeUp, Deadline };
// Waits on `waker` alone until it is woken (the wake-up is drained) or `deadline` passes (none: no limit).
Woke wait_for_wake(const Waker& waker, std::optional<std::chrono::steady_clock::time_point> deadline);

// Names the calling thread (at most 15 bytes show).
void name_this_thread(const std::string& name);
// The system's reason a thread could not be made.
std::string thread_start_error(const std::system_error& error);

// The commands for one part. The handle posts, the part takes.
template <class Command>
class Mailbox {
 public:
  Mailbox() : waker_(std::make_shared<Waker>()) {}

  // From any thread, never waiting: queues `command` and wakes the part. False, with the command dropped,
  // once the part has been told to stop or has ended.
  bool post(Command command) {
    if (!commands_.push(std::move(command))) return false;
    waker_->wake();
    return true;
  }

  // The next command, without waiting.
  std::optional<Command> take() { return commands_.pop_for(std::chrono::milliseconds(0)); }
  // Every command waiting, in order.
  std::vector<Command> take_all() {
    std::vector<Command> out;
    (void)commands_.take_all(std::chrono::milliseconds(0), out);
    return out;
  }
  // The handle has gone: the part takes what is still queued, then ends.
  bool stopping() const { return commands_.wait_closed(std::chrono::milliseconds(0)); }
  // Stopping, with nothing left to take.
  bool ended() const { return stopping() && commands_.size() == 0; }
  const std::shared_ptr<Waker>& waker() const { return waker_; }
  // The part's wait when it has nothing else to wait on.
  Woke wait(std::optional<std::chrono::steady_clock::time_point> deadline) const {
    return wait_for_wake(*waker_, deadline);
  }

  // The handle's side of the end.
  void close() {
    commands_.close();
    waker_->wake();
  }
  // The thread's side: the part has ended, later commands are dropped.
  void finish() {
    commands_.close();
    (void)take_all();
  }

 private:
  // Closed once by either side; a post after that fails.
  mutable rt::ThreadQueue<Command> commands_;
  std::shared_ptr<Waker> waker_;
};

// Said once by a starting part: it runs, or why it cannot.
class StartReport {
 public:
  using Value = std::expected<void, std::string>;
  explicit StartReport(std::promise<Value> promise) : promise_(std::move(promise)) {}
  void started() { report({}); }
  void failed(std::string text) { report(std::unexpected(std::move(text))); }
  bool reported() const { return reported_; }

 private:
  void report(Value value) {
    if (reported_) return;
    reported_ = true;
    promise_.set_value(std::move(value));
  }
  std::promise<Value> promise_;
  bool reported_ = false;
};

// The handle of a running part. Dropping it closes the mailbox, which the part sees at once, and waits for the
// thread to end.
template <class Command>
class PartThread {
 public:
  PartThread(std::shared_ptr<Mailbox<Command>> mailbox, std::thread thread)
      : mailbox_(std::move(mailbox)), thread_(std::move(thread)) {}
  ~PartThread() {
    mailbox_->close();
    if (thread_.joinable()) thread_.join();
  }
  PartThread(const PartThread&) = delete;
  PartThread& operator=(const PartThread&) = delete;

  // Never waits; false when the part has ended.
  bool post(Command command) const { return mailbox_->post(std::move(command)); }

 private:
  std::shared_ptr<Mailbox<Command>> mailbox_;
  std::thread thread_;
};

// How a part whose connection to the desktop went tries again: each attempt `pause` after the loss or the
// failed attempt before it (a server that is shutting down still answers for a moment, and a connection made
// to it then goes at once); `tries` failed attempts in a row end the part. Every connection on which the part
// runs again starts the count anew.
struct ReconnectTimings {
  int tries = 4;
  std::chrono::milliseconds pause{200};
};

// How the thread is made; tests put a failing one in.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()>)>;

struct PartStart {
  std::string name;        // the thread's name
  std::string_view ended;  // the start error when the thread ends before it reported
  ThreadStarter starter;   // none: std::thread
};

// Starts `body(mailbox, report)` on its own thread and waits for the report: the running part; or, once the
// thread has been joined, the error it reported, `start.ended` when it ended without a report, and the
// system's reason when the thread could not be made.
template <class Command, class Body>
std::expected<std::unique_ptr<PartThread<Command>>, std::string> start_part_thread(PartStart start, Body body) {
  auto mailbox = std::make_shared<Mailbox<Command>>();
  std::promise<StartReport::Value> promise;
  auto report = promise.get_future();
  // The report goes with the closure: a thread that ends, or is never run, without a word breaks the promise.
  auto run = [mailbox, name = start.name, body = std::move(body), started = StartReport(std::move(promise))]() mutable {
    name_this_thread(name);
    body(*mailbox, started);
    mailbox->finish();
  };
  std::thread thread;
  try {
    thread = start.starter ? start.starter(std::move(run)) : std::thread(std::move(run));
  } catch (const std::system_error& e) {
    return std::unexpected(thread_start_error(e));
  }
  StartReport::Value started;
  try {
    started = report.get();
  } catch (const std::future_error&) {
    started = std::unexpected(std::string(start.ended));
  }
  if (!started) {
    if (thread.joinable()) thread.join();
    return std::unexpected(std::move(started.error()));
  }
  return std::make_unique<PartThread<Command>>(std::move(mailbox), std::move(thread));
}

}  // namespace helper
