#include "x11/input_xtest.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11/input_lock_xi2.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {

namespace {

class XTestBackend final : public InputBackend {
 public:
  ~XTestBackend() override {
    // Closing the connection ends the grabs as well; letting go first keeps the order plain.
    if (connected() && lock_.held()) lock_.release(display());
  }

  Attach attach_input_desktop(bool force) override {
    if (connected() && !force) return Attach::Kept;
    lock_.forget();
    connection_.reset();
    auto opened = XThreadConnection::open();
    if (!opened) return Attach::Failed;
    connection_ = std::move(*opened);
    int event = 0, error = 0, major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(display(), &event, &error, &major, &minor);
    (void)lock_.watch(display());  // without XInput2 the lock is refused
    return Attach::Fresh;
  }

  bool inject(std::span<const XAction> actions) override {
    if (!connected()) return false;
    if (!has_xtest_) return true;  // nothing can be injected here; retrying would not change that
    Display* d = display();
    for (const auto& a : actions) {
      switch (a.kind) {
        case XAction::Kind::Motion: XTestFakeMotionEvent(d, -1, a.a, a.b, CurrentTime); break;
        case XAction::Kind::Button:
          XTestFakeButtonEvent(d, static_cast<unsigned>(a.a), a.down ? True : False, CurrentTime);
          break;
        case XAction::Kind::Key:
          XTestFakeKeyEvent(d, static_cast<unsigned>(a.a), a.down ? True : False, CurrentTime);
          break;
      }
    }
    XFlush(d);
    return !connection_->lost();
  }

  bool block_input(bool on) override {
    if (!connected()) return !on;
    if (!on) {
      lock_.release(display());
      return !connection_->lost();
    }
    return lock_.grab_all(display()) && !connection_->lost();
  }

  void release_stale_input() override {
    if (!connected() || !has_xtest_) return;
    const auto held = xtest_held_inputs(display());
    if (held.empty()) return;
    (void)inject(held);
  }

  DesktopRect screen_area() override {
    if (!connected()) return DesktopRect{0, 0, 1, 1};
    Display* d = display();
    const int screen = DefaultScreen(d);
    return DesktopRect{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
  }

  Woke idle(const Waker& waker) override {
    for (;;) {
      if (!connected()) {
        (void)wait_for_wake(waker, std::nullopt);
        return Woke::Work;
      }
      Display* d = display();
      while (!connection_->lost() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (lock_.handle(d, event)) return Woke::Escaped;
      }
      switch (connection_->wait(waker, std::nullopt)) {
        case XThreadConnection::Woke::WakeUp: return Woke::Work;
        case XThreadConnection::Woke::Lost: lock_.forget(); return Woke::Lost;
        case XThreadConnection::Woke::Events:
        case XThreadConnection::Woke::Deadline: break;
      }
    }
  }

 private:
  bool connected() const { return connection_ && !connection_->lost(); }
  Display* display() const { return connection_->display(); }

  std::unique_ptr<XThreadConnection> connection_;
  XiLock lock_;
  bool has_xtest_ = false;
};

}  // namespace

std::unique_ptr<InputBackend> xtest_input_backend() { return std::make_unique<XTestBackend>(); }

Started<InputInjector> start_x11_input(std::shared_ptr<const MonitorRectCell> monitor_rect, DesktopEvents events) {
  return start_input_thread(xtest_input_backend(), std::move(monitor_rect), std::move(events));
}

}  // namespace helper::x11
