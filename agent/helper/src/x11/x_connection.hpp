#pragma once

// One thread's own X connection: a lost server is a condition the thread reports, never a process exit, and
// other threads wake the thread's wait through an eventfd.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper_texts.hpp"

struct _XDisplay;

namespace helper::x11 {

// Makes Xlib safe for threads and keeps its error handlers from ending the process; call before any other
// Xlib call.
void prepare_xlib();

// An eventfd that other threads write to end a thread's wait; it outlives the thread's connections.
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

class XThreadConnection {
 public:
  // Opens $DISPLAY (or `name`) for the calling thread.
  static std::expected<std::unique_ptr<XThreadConnection>, std::string> open(std::shared_ptr<Waker> waker,
                                                                             const char* name = nullptr);
  ~XThreadConnection();
  XThreadConnection(const XThreadConnection&) = delete;
  XThreadConnection& operator=(const XThreadConnection&) = delete;

  _XDisplay* display() const { return display_; }
  bool lost() const { return *lost_; }

  enum class Woke { Events, WakeUp, Deadline, Lost };
  // Waits until events are queued, a wake-up came, or `deadline` passed.
  Woke wait(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  XThreadConnection(_XDisplay* display, std::shared_ptr<Waker> waker, std::shared_ptr<bool> lost)
      : display_(display), waker_(std::move(waker)), lost_(std::move(lost)) {}
  _XDisplay* display_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<bool> lost_;
};

}  // namespace helper::x11
