#include "x11/input_xtest.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <cerrno>

#include "x11/input_lock_xi2.hpp"
#include "x11/monitors.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {

namespace {

class XTestBackend final : public InputBackend {
 public:
  ~XTestBackend() override {
    // Closing the connection ends the grabs as well; letting go first keeps the order plain.
    if (connected() && lock_.held()) lock_.release(display());
  }

  bool attach_input_desktop(bool force) override {
    if (connected() && !force) return true;
    lock_.forget();
    connection_.reset();
    auto opened = XThreadConnection::open(waker_);
    if (!opened) return false;
    connection_ = std::move(*opened);
    int event = 0, error = 0, major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(display(), &event, &error, &major, &minor);
    (void)lock_.watch(display());  // without XInput2 the lock is refused
    return true;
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

  DesktopRect primary_monitor() override {
    if (!connected()) return DesktopRect{0, 0, 1, 1};
    const auto list = read_monitors(display());
    const auto& m = list.monitors.at(list.primary);
    return DesktopRect{m.x, m.y, m.x + m.width, m.y + m.height};
  }

  Woke idle() override {
    for (;;) {
      if (!connected()) {
        wait_for_wake();
        return Woke::Work;
      }
      Display* d = display();
      while (!connection_->lost() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (lock_.handle(d, event)) return Woke::Escaped;
      }
      switch (connection_->wait(std::nullopt)) {
        case XThreadConnection::Woke::WakeUp: return Woke::Work;
        case XThreadConnection::Woke::Lost: lock_.forget(); break;
        case XThreadConnection::Woke::Events:
        case XThreadConnection::Woke::Deadline: break;
      }
    }
  }

  void wake() override { waker_->wake(); }

 private:
  bool connected() const { return connection_ && !connection_->lost(); }
  Display* display() const { return connection_->display(); }

  void wait_for_wake() {
    pollfd fd{waker_->fd(), POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    waker_->drain();
  }

  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::unique_ptr<XThreadConnection> connection_;
  XiLock lock_;
  bool has_xtest_ = false;
};

}  // namespace

std::unique_ptr<InputBackend> xtest_input_backend() { return std::make_unique<XTestBackend>(); }

std::unique_ptr<InputInjector> start_x11_input(std::shared_ptr<const MonitorRectCell> monitor_rect,
                                               InputTimings timings) {
  return start_input_thread(xtest_input_backend(), std::move(monitor_rect), timings);
}

}  // namespace helper::x11
