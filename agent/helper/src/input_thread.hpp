#pragma once

// The input thread: it owns one mailbox of viewer events and lock requests and handles them in order, so that a
// lock queued after an event applies after it. The lock's answer, and a lock that went by itself, come back as
// desktop events; nobody waits on the thread. The desktop it injects into sits behind InputBackend (X11 in the
// program, a fake in tests).

#include <memory>
#include <span>
#include <string>

#include "desktop.hpp"
#include "helper_texts.hpp"
#include "input_rules.hpp"
#include "monitor_rect.hpp"
#include "part_thread.hpp"

namespace helper {

// Called on the input thread only.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  enum class Attach {
    Kept,   // the connection it had
    Fresh,  // a new connection: nothing of the old one (its block) is left
    Failed  // no connection
  };
  // Reaches the desktop: keeps the connection it has, or makes one when it has none (or a new one when
  // `force`).
  virtual Attach attach_input_desktop(bool force) = 0;
  // False when not everything arrived (the connection went).
  virtual bool inject(std::span<const XAction> actions) = 0;
  // Blocks (on) or frees the PC's own keyboard and mouse; false when that failed.
  virtual bool block_input(bool on) = 0;
  // Lets go of every key and button the desktop still holds down for injected input: what a helper that ended
  // without letting go left pressed.
  virtual void release_stale_input() = 0;
  // The whole desktop, where a pointer move lands before the capture published its monitors.
  virtual DesktopRect screen_area() = 0;
  enum class Woke {
    Work,     // `waker` was woken
    Escaped,  // the local user lifted the block with Ctrl+Alt+Delete; the block is gone
    Lost      // the connection went, and the block with it
  };
  // Serves the desktop until one of those. A wake-up before the call is not lost.
  virtual Woke idle(const Waker& waker) = 0;
};

// Starts the thread, which reaches the desktop at once and lets go of what an earlier helper left pressed.
// `events` gets every lock answer (in the order of the requests) and every lock that went without being asked.
// Dropping the handle ends the thread after the mailbox: it lets go of what it holds pressed, then of the block.
Started<InputInjector> start_input_thread(std::unique_ptr<InputBackend> backend,
                                          std::shared_ptr<const MonitorRectCell> monitor_rect, DesktopEvents events,
                                          ThreadStarter starter = {});

}  // namespace helper
