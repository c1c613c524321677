#include "x11/x_connection.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace helper::x11 {

namespace {

// Protocol errors (a window another client destroyed) are expected; the default handler would exit.
int ignore_error(Display*, XErrorEvent*) { return 0; }
// Xlib calls this, then the display's exit handler, which returns instead of exiting.
int note_io_error(Display*) { return 0; }
void io_error_exit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// Xlib ends the process when the connection breaks inside XOpenDisplay, before the display can have an exit
// handler that returns; so a server is first asked through XCB, which only reports, and one that is going
// away is not opened.
bool server_answers(const char* name) {
  xcb_connection_t* c = xcb_connect(name, nullptr);
  bool ok = xcb_connection_has_error(c) == 0;
  if (ok) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error);
    ok = reply && !error && xcb_connection_has_error(c) == 0;
    std::free(reply);
    std::free(error);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace

std::unique_lock<std::mutex> connecting() {
  static std::mutex one_at_a_time;
  return std::unique_lock(one_at_a_time);
}

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(note_io_error);
  });
}

std::expected<std::unique_ptr<XThreadConnection>, std::string> XThreadConnection::open(const char* name) {
  prepare_xlib();
  Display* display = nullptr;
  {
    const auto held = connecting();
    display = server_answers(name) ? XOpenDisplay(name) : nullptr;
  }
  if (!display) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    return std::unexpected(fmt::format(fmt::runtime(DISPLAY_OPEN_FAILED), shown ? shown : ""));
  }
  auto lost = std::make_shared<bool>(false);
  XSetIOErrorExitHandler(display, io_error_exit, lost.get());
  return std::unique_ptr<XThreadConnection>(new XThreadConnection(display, std::move(lost)));
}

XThreadConnection::~XThreadConnection() { XCloseDisplay(display_); }

XThreadConnection::Woke XThreadConnection::wait(const Waker& waker,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (*lost_) return Woke::Lost;
  XFlush(display_);
  if (*lost_) return Woke::Lost;
  if (XPending(display_) > 0) return Woke::Events;
  if (*lost_) return Woke::Lost;
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
  int timeout = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
  int r;
  do {
    r = ::poll(fds, 2, timeout);
  } while (r < 0 && errno == EINTR);
  if (fds[1].revents & POLLIN) {
    waker.drain();
    return Woke::WakeUp;
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    XPending(display_);  // reads, and notices a lost server
    return *lost_ ? Woke::Lost : Woke::Events;
  }
  return Woke::Deadline;
}

}  // namespace helper::x11
