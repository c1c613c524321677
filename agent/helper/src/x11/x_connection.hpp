#pragma once

// One thread's own X connection: a lost server is a condition the thread reports, never a process exit, and
// the thread waits on it together with its mailbox's wake-up.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper_texts.hpp"
#include "part_thread.hpp"

struct _XDisplay;

namespace helper::x11 {

// Makes Xlib safe for threads and keeps its error handlers from ending the process; call before any other
// Xlib call.
void prepare_xlib();

// Held while a thread makes a new connection (Xlib or XCB): libXau names the authority file in one buffer of
// its own for the whole process, so two parts connecting at once would share it.
[[nodiscard]] std::unique_lock<std::mutex> connecting();

class XThreadConnection {
 public:
  // Opens $DISPLAY (or `name`) for the calling thread.
  static std::expected<std::unique_ptr<XThreadConnection>, std::string> open(const char* name = nullptr);
  ~XThreadConnection();
  XThreadConnection(const XThreadConnection&) = delete;
  XThreadConnection& operator=(const XThreadConnection&) = delete;

  _XDisplay* display() const { return display_; }
  bool lost() const { return *lost_; }

  enum class Woke { Events, WakeUp, Deadline, Lost };
  // Waits until events are queued, `waker` was woken (the wake-up is drained), or `deadline` passed.
  Woke wait(const Waker& waker, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  XThreadConnection(_XDisplay* display, std::shared_ptr<bool> lost) : display_(display), lost_(std::move(lost)) {}
  _XDisplay* display_;
  std::shared_ptr<bool> lost_;
};

}  // namespace helper::x11
