// The indicator as an override-redirect window at the top centre of the work area, on a thread with an X
// connection of its own. With a compositing manager and a 32-bit visual the window has per-pixel alpha;
// otherwise (as in Xvfb) it is shaped from the drawing's alpha. A window that another client destroys, or a
// connection that another client kills, is made again; a display that cannot be reached again is told.

#include "x11/indicator_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fmt/format.h>

#include "main_loop.hpp"
#include "x11/fontconfig_faces.hpp"
#include "x11/indicator_drawing.hpp"
#include "x11/monitors.hpp"
#include "x11/part_connection.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// The one command, composed on the caller's thread: the label, and whether a new viewer asks for attention.
struct SetLabel {
  std::string label;
  bool attention = false;
};

// What the window is to show, as the commands left it; attention stays set until the window takes it.
struct Wanted {
  std::string label;
  bool attention = false;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

std::optional<std::string> root_string(Display* d, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1 << 20, False, XA_STRING, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 8) {
    text.emplace(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

std::vector<long> root_cardinals(Display* d, const char* name, long most) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, most, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* v = reinterpret_cast<const long*>(data);
    values.assign(v, v + count);
  }
  if (data) XFree(data);
  return values;
}

// The resource database as it is now: the copy Xlib took at the connection's start would not follow xrdb.
int read_dpi(Display* d) { return xft_dpi(root_string(d, "RESOURCE_MANAGER").value_or("")); }

// The current desktop's entry of _NET_WORKAREA, else the primary monitor.
Rect work_area(Display* d) {
  const auto current = root_cardinals(d, "_NET_CURRENT_DESKTOP", 1);
  const long desktop = current.empty() ? 0 : std::clamp<long>(current[0], 0, 255);
  const auto area = root_cardinals(d, "_NET_WORKAREA", 4 * (desktop + 1));
  const std::size_t at = area.size() >= std::size_t(4 * (desktop + 1)) ? std::size_t(4 * desktop) : 0;
  if (area.size() >= at + 4 && area[at + 2] > 0 && area[at + 3] > 0) {
    return {int(area[at]), int(area[at + 1]), int(area[at + 2]), int(area[at + 3])};
  }
  const auto monitors = read_monitors(d);
  const auto& m = monitors.monitors[monitors.primary];
  return {m.x, m.y, m.width, m.height};
}

// A 32-bit visual when a compositing manager runs: only then does per-pixel alpha show as alpha.
std::optional<XVisualInfo> argb_visual(Display* d) {
  const int screen = DefaultScreen(d);
  const auto selection = fmt::format("_NET_WM_CM_S{}", screen);
  if (XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) == 0) return std::nullopt;
  XVisualInfo info{};
  if (!XMatchVisualInfo(d, screen, 32, TrueColor, &info)) return std::nullopt;
  return info;
}

class Window final {
 public:
  Window(XThreadConnection& x, IndicatorMachine& machine, DisconnectCallback& callback)
      : x_(x), d_(x.display()), machine_(machine), callback_(callback) {}
  ~Window() {
    destroy();
    if (picture_) cairo_surface_destroy(picture_);
  }

  bool create() {
    const int screen = DefaultScreen(d_);
    const ::Window root = DefaultRootWindow(d_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                       LeaveWindowMask | StructureNotifyMask | VisibilityChangeMask;
    unsigned long mask = CWOverrideRedirect | CWBackPixel | CWEventMask;
    const auto argb = argb_visual(d_);
    visual_ = argb ? argb->visual : DefaultVisual(d_, screen);
    if (argb) {
      colormap_ = XCreateColormap(d_, root, visual_, AllocNone);
      attrs.colormap = colormap_;
      attrs.background_pixel = 0;
      attrs.border_pixel = 0;
      mask |= CWColormap | CWBorderPixel;
      win_ = XCreateWindow(d_, root, 0, 0, 10, 10, 0, 32, InputOutput, visual_, mask, &attrs);
    } else {
      attrs.background_pixel = BlackPixel(d_, screen);
      win_ = XCreateWindow(d_, root, 0, 0, 10, 10, 0, CopyFromParent, InputOutput, CopyFromParent, mask, &attrs);
    }
    shaped_ = !argb;
    if (!win_) return false;
    XSelectInput(d_, root, PropertyChangeMask);
    const auto title = fmt::format(fmt::runtime(INDICATOR_TITLE), display_name());
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XStoreName(d_, win_, title.c_str());
    mapped_ = false;
    XSync(d_, False);
    return !x_.lost();
  }

  void destroy() {
    if (win_) {
      XDeleteProperty(d_, win_, XInternAtom(d_, "_PELLOQUARDEN_BUTTON", False));
      XDestroyWindow(d_, win_);
    }
    if (colormap_) XFreeColormap(d_, colormap_);
    win_ = 0;
    colormap_ = 0;
  }

  // After a lost connection the window and its colormap went with it.
  void forget() { win_ = colormap_ = 0; }

  // The label and attention as the commands left them.
  void refresh(Wanted& wanted) {
    std::string label = wanted.label;
    const bool attention = std::exchange(wanted.attention, false);
    auto layout = measure_indicator(label, dpi_);
    apply(machine_.refresh(std::move(label), attention, layout, Clock::now()));
  }

  void handle(XEvent& e, Wanted& wanted) {
    const auto now = Clock::now();
    switch (e.type) {
      case Expose:
        if (e.xexpose.window == win_ && e.xexpose.count == 0) paint();
        break;
      case VisibilityNotify:
        if (e.xvisibility.window == win_ && e.xvisibility.state != VisibilityUnobscured) XRaiseWindow(d_, win_);
        break;
      case MotionNotify: apply(machine_.mouse_move(e.xmotion.x, e.xmotion.y, now)); break;
      case EnterNotify:  // a window that appears under the pointer counts as a move onto it
        if (e.xcrossing.mode == NotifyNormal) apply(machine_.mouse_move(e.xcrossing.x, e.xcrossing.y, now));
        break;
      case LeaveNotify:
        if (e.xcrossing.mode == NotifyNormal) apply(machine_.mouse_leave(now));
        break;
      case ButtonPress:
        if (e.xbutton.button == Button1) apply(machine_.button_down(e.xbutton.x, e.xbutton.y, now), e.xbutton.time);
        break;
      case ButtonRelease:
        if (e.xbutton.button == Button1) apply(machine_.button_up(e.xbutton.x, e.xbutton.y), e.xbutton.time);
        break;
      case MapNotify:
        if (e.xmap.window == win_) mapped_ = true;
        break;
      case UnmapNotify:
        if (e.xunmap.window == win_) {
          mapped_ = false;  // shown again at the next drawing
          apply(machine_.capture_lost(now));
        }
        break;
      case DestroyNotify:
        if (e.xdestroywindow.window == win_) {
          win_ = 0;
          if (colormap_) XFreeColormap(d_, colormap_);
          colormap_ = 0;
          apply(machine_.capture_lost(now));
          if (create()) render();
        }
        break;
      case PropertyNotify:
        if (e.xproperty.window != DefaultRootWindow(d_)) break;
        if (e.xproperty.atom == XInternAtom(d_, "RESOURCE_MANAGER", False)) {
          if (const int dpi = read_dpi(d_); dpi != dpi_) {
            dpi_ = dpi;
            apply(machine_.dpi_changed(measure_indicator(machine_.label(), dpi_)));
          }
        } else if (e.xproperty.atom == XInternAtom(d_, "_NET_WORKAREA", False) ||
                   e.xproperty.atom == XInternAtom(d_, "_NET_CURRENT_DESKTOP", False)) {
          refresh(wanted);
        }
        break;
      default: break;
    }
  }

  void timer(IndicatorTimer which, Wanted& wanted) {
    switch (which) {
      case IndicatorTimer::Refresh: refresh(wanted); break;
      case IndicatorTimer::Collapse: apply(machine_.collapse_timer(pointer_inside(), Clock::now())); break;
      case IndicatorTimer::Animate: apply(machine_.animation_timer()); break;
    }
  }

  // On a new connection: the DPI as it is now, and the label it had drawn again at once.
  void start(int dpi) {
    dpi_ = dpi;
    if (!machine_.label().empty()) apply(machine_.dpi_changed(measure_indicator(machine_.label(), dpi_)));
  }

 private:
  void apply(const IndicatorEffects& e, Time time = CurrentTime) {
    if (!win_) return;
    if (e.ungrab) XUngrabPointer(d_, time);
    if (e.grab) {
      XGrabPointer(d_, win_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                   GrabModeAsync, 0, 0, time);
    }
    if (e.hide) {
      if (mapped_) XUnmapWindow(d_, win_);
      mapped_ = false;
    }
    if (e.redraw) render();
    if (e.click && callback_) callback_();
  }

  // A failure counts as outside.
  bool pointer_inside() {
    ::Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!win_ || !XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    return rx >= rect_.x && rx < rect_.x + rect_.w && ry >= rect_.y && ry < rect_.y + rect_.h;
  }

  // Draws the state, then places, shapes and shows the window; a failed drawing leaves the last one.
  void render() {
    cairo_surface_t* picture = draw_indicator(machine_);
    if (!picture || !win_) {
      if (picture) cairo_surface_destroy(picture);
      return;
    }
    if (picture_) cairo_surface_destroy(picture_);
    picture_ = picture;
    const auto frame = machine_.frame();
    const auto area = work_area(d_);
    rect_ = {centred_x(area.x, area.x + area.w, frame.width), area.y, frame.width, frame.height};
    XMoveResizeWindow(d_, win_, rect_.x, rect_.y, unsigned(rect_.w), unsigned(rect_.h));
    if (shaped_) shape_from_alpha();
    paint();
    if (!mapped_) XMapRaised(d_, win_);
    XRaiseWindow(d_, win_);
    mapped_ = true;
    const long centre = long(button_property(machine_.layout()));
    XChangeProperty(d_, win_, XInternAtom(d_, "_PELLOQUARDEN_BUTTON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&centre), 1);
    XFlush(d_);
  }

  // Copies the last picture into the window: as it is with alpha, else over black inside the shape.
  void paint() {
    if (!picture_ || !win_) return;
    cairo_surface_t* target = cairo_xlib_surface_create(d_, win_, visual_, rect_.w, rect_.h);
    cairo_t* out = cairo_create(target);
    if (shaped_) {
      cairo_set_source_rgb(out, 0, 0, 0);
      cairo_paint(out);
    } else {
      cairo_set_operator(out, CAIRO_OPERATOR_SOURCE);
    }
    cairo_set_source_surface(out, picture_, 0, 0);
    cairo_paint(out);
    cairo_destroy(out);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
  }

  // The window keeps the pixels drawn at least half opaque; the pointer is felt over the whole rectangle, as
  // over the nearly invisible background of the strip.
  void shape_from_alpha() {
    const int w = cairo_image_surface_get_width(picture_);
    const int h = cairo_image_surface_get_height(picture_);
    const unsigned char* data = cairo_image_surface_get_data(picture_);
    const int stride = cairo_image_surface_get_stride(picture_);
    std::vector<XRectangle> runs;
    for (int y = 0; y < h && data; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      int start = -1;
      for (int x = 0; x <= w; ++x) {
        const bool solid = x < w && (row[x] >> 24) >= 128;
        if (solid && start < 0) start = x;
        if (!solid && start >= 0) {
          runs.push_back({short(start), short(y), static_cast<unsigned short>(x - start), 1});
          start = -1;
        }
      }
    }
    XShapeCombineRectangles(d_, win_, ShapeBounding, 0, 0, runs.data(), int(runs.size()), ShapeSet, Unsorted);
    XRectangle whole{0, 0, static_cast<unsigned short>(w), static_cast<unsigned short>(h)};
    XShapeCombineRectangles(d_, win_, ShapeInput, 0, 0, &whole, 1, ShapeSet, Unsorted);
  }

  XThreadConnection& x_;
  Display* d_;
  IndicatorMachine& machine_;
  DisconnectCallback& callback_;
  ::Window win_ = 0;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  bool shaped_ = true;
  bool mapped_ = false;
  int dpi_ = 96;
  cairo_surface_t* picture_ = nullptr;
  Rect rect_;
};

class X11Indicator final : public Indicator {
 public:
  explicit X11Indicator(std::unique_ptr<PartThread<SetLabel>> part) : part_(std::move(part)) {}
  void set_viewers(const std::vector<std::string>& names, bool attention) override {
    (void)part_->post(SetLabel{indicator_label(names), attention});
  }

 private:
  std::unique_ptr<PartThread<SetLabel>> part_;
};

// Serves one connection until the stop or the connection's loss.
SessionEnd serve(Mailbox<SetLabel>& mailbox, XThreadConnection& x, IndicatorMachine& machine, Window& window,
                 Wanted& wanted) {
  for (;;) {
    if (auto commands = mailbox.take_all(); !commands.empty()) {
      for (auto& c : commands) wanted.attention = wanted.attention || c.attention;
      wanted.label = std::move(commands.back().label);
      window.refresh(wanted);
    }
    if (mailbox.ended()) return session_end::Stopped{};
    Display* d = x.display();
    while (!x.lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      window.handle(e, wanted);
    }
    while (!x.lost()) {
      auto due = machine.take_due(Clock::now());
      if (!due) break;
      window.timer(*due, wanted);
    }
    if (x.wait(*mailbox.waker(), machine.next_deadline()) == XThreadConnection::Woke::Lost) return session_end::Lost{};
  }
}

void indicator_thread(Mailbox<SetLabel>& mailbox, StartReport& report, IndicatorTimings timings,
                      DisconnectCallback callback, GoneCallback on_gone) {
  // Before the start is reported: the privacy window only comes after it, so no other thread lays out text
  // while fontconfig's list changes.
  (void)builtin_faces_config();
  IndicatorMachine machine(timings, Clock::now());
  Wanted wanted;
  // Nobody may stay connected unseen: a display that cannot be reached again is told, and the loop ends the
  // viewers' sessions or the helper.
  keep_connected(mailbox, report, timings.reconnect, on_gone, [&](XThreadConnection& x, StartReport& r) -> SessionEnd {
    Window window(x, machine, callback);
    if (!window.create()) return session_end::Failed{std::string(DISPLAY_LOST)};
    r.started();
    (void)machine.capture_lost(Clock::now());  // a hold of a lost connection ended with it
    window.start(read_dpi(x.display()));
    auto end = serve(mailbox, x, machine, window, wanted);
    if (std::holds_alternative<session_end::Lost>(end)) window.forget();
    return end;
  });
}

}  // namespace

Started<Indicator> start_indicator_thread(DisconnectCallback on_disconnect, GoneCallback on_gone) {
  return start_indicator_thread_with(IndicatorTimings{}, std::move(on_disconnect), std::move(on_gone));
}

Started<Indicator> start_indicator_thread_with(IndicatorTimings timings, DisconnectCallback on_disconnect,
                                               GoneCallback on_gone, ThreadStarter starter) {
  auto part = start_part_thread<SetLabel>(
      {"pq-indicator", INDICATOR_THREAD_ENDED, std::move(starter)},
      [timings, on_disconnect = std::move(on_disconnect), on_gone = std::move(on_gone)](Mailbox<SetLabel>& mailbox,
                                                                                        StartReport& report) mutable {
        indicator_thread(mailbox, report, timings, std::move(on_disconnect), std::move(on_gone));
      });
  if (!part) return std::unexpected(std::move(part.error()));
  return std::make_unique<X11Indicator>(std::move(*part));
}

}  // namespace helper::x11
