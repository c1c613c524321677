// The indicator as an override-redirect window at the top centre of the work area: a dark pill with a red dot,
// the viewers' names as plain text and a red button that disconnects everybody. Without a compositor (as in
// Xvfb) the window is shaped from the drawing's alpha; a window destroyed by another client is made again.

#include "x11/indicator_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "indicator_model.hpp"
#include "main_loop.hpp"
#include "x11/monitors.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {
namespace {

constexpr auto REFRESH = std::chrono::milliseconds(2000);
constexpr const char* FONT_FAMILIES = "Pretendard, Segoe UI, Noto Sans CJK KR, NanumGothic, Sans";

struct Shared {
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::mutex mutex;
  std::string label;
  bool attention = false;
  bool stop = false;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

int read_dpi(Display* d) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  int dpi = 96;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "RESOURCE_MANAGER", False), 0, 1 << 16, False,
                         XA_STRING, &type, &format, &count, &after, &data) == Success &&
      data) {
    const std::string text(reinterpret_cast<char*>(data), count);
    if (const auto at = text.find("Xft.dpi:"); at != std::string::npos) {
      dpi = std::atoi(text.c_str() + at + 8);
    }
    XFree(data);
  }
  return std::max(dpi, 96);
}

Rect work_area(Display* d) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Rect r;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count >= 4) {
    const auto* v = reinterpret_cast<const long*>(data);
    r = {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
    XFree(data);
    if (r.w > 0 && r.h > 0) return r;
  } else if (data) {
    XFree(data);
  }
  const auto monitors = read_monitors(d);
  const auto& m = monitors.monitors[monitors.primary];
  return {m.x, m.y, m.width, m.height};
}

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PangoLayout* text_layout(cairo_t* cr, const std::string& text, double px, int weight) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_context_set_language(pango_layout_get_context(layout), pango_language_from_string("ko"));
  PangoFontDescription* font = pango_font_description_from_string(FONT_FAMILIES);
  pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), -1);  // plain text: names are never markup
  return layout;
}

std::pair<double, double> measure(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
}

class Window final {
 public:
  Window(XThreadConnection& x, DisconnectCallback cb) : x_(x), d_(x.display()), callback_(std::move(cb)) {}
  ~Window() { destroy(); }

  bool create() {
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d_, screen);
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask |
                       VisibilityChangeMask;
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    if (!win_) return false;
    XSelectInput(d_, DefaultRootWindow(d_), PropertyChangeMask);
    const auto title = fmt::format(fmt::runtime(INDICATOR_TITLE), display_name());
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XStoreName(d_, win_, title.c_str());
    mapped_ = false;
    XSync(d_, False);
    return !x_.lost();
  }

  void destroy() {
    if (!win_) return;
    XDeleteProperty(d_, win_, XInternAtom(d_, "_PELLOQUARDEN_BUTTON", False));
    XDestroyWindow(d_, win_);
    win_ = 0;
  }

  void set_label(std::string label) {
    label_ = std::move(label);
    refresh();
  }

  // Re-reads the DPI and work area, places, draws and raises the window; hides it for an empty label.
  void refresh() {
    if (!win_) return;
    if (label_.empty()) {
      if (mapped_) XUnmapWindow(d_, win_);
      mapped_ = false;
      return;
    }
    layout_ = measure_layout();
    const int w = layout_.open_width();
    const int h = layout_.open_window_height();
    const auto area = work_area(d_);
    rect_ = {centred_x(area.x, area.x + area.w, w), area.y, w, h};
    XMoveResizeWindow(d_, win_, rect_.x, rect_.y, unsigned(w), unsigned(h));
    if (!mapped_) XMapRaised(d_, win_);
    mapped_ = true;
    XRaiseWindow(d_, win_);
    draw();
  }

  void handle(XEvent& e) {
    switch (e.type) {
      case Expose:
        if (e.xexpose.window == win_ && e.xexpose.count == 0) draw();
        break;
      case VisibilityNotify:
        if (e.xvisibility.window == win_ && e.xvisibility.state != VisibilityUnobscured) XRaiseWindow(d_, win_);
        break;
      case MotionNotify: set_hot(on_button(e.xmotion.x, e.xmotion.y)); break;
      case ButtonPress:
        if (e.xbutton.button == Button1 && on_button(e.xbutton.x, e.xbutton.y)) {
          pressed_ = true;
          draw();
        }
        break;
      case ButtonRelease:
        if (e.xbutton.button == Button1 && pressed_) {
          pressed_ = false;
          draw();
          // A press counts only when released over the button.
          if (on_button(e.xbutton.x, e.xbutton.y) && callback_) callback_();
        }
        break;
      case DestroyNotify:
        if (e.xdestroywindow.window == win_) {
          win_ = 0;
          if (create()) refresh();
        }
        break;
      case PropertyNotify:
        if (e.xproperty.window == DefaultRootWindow(d_)) refresh();
        break;
      default: break;
    }
  }

  // After a lost connection the window went with it.
  void forget() { win_ = 0; }

 private:
  IndicatorLayout measure_layout() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    const int dpi = read_dpi(d_);
    const double px = 13.0 * dpi / 96.0;
    PangoLayout* label = text_layout(cr, label_, px, 400);
    PangoLayout* button = text_layout(cr, std::string(INDICATOR_BUTTON_TEXT), px, 600);
    const auto [lw, lh] = measure(label);
    const auto [bw, bh] = measure(button);
    g_object_unref(label);
    g_object_unref(button);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return indicator_layout(dpi, lw, bw);
  }

  bool on_button(int x, int y) const {
    const auto& l = layout_;
    return x >= l.button_x && x < l.button_x + l.button_width && y >= l.button_y && y < l.button_y + l.button_height;
  }

  void set_hot(bool hot) {
    if (hot == hot_) return;
    hot_ = hot;
    draw();
  }

  void draw() {
    if (!win_ || !mapped_) return;
    const auto& l = layout_;
    const int w = rect_.w, h = rect_.h;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(image);
    // The pill.
    rounded(cr, l.margin / 2.0, 0, w - l.margin, l.open_height, l.open_height / 2.0);
    cairo_set_source_rgba(cr, 0.11, 0.11, 0.118, 0.96);
    cairo_fill(cr);
    // The red dot.
    cairo_arc(cr, l.dot_x, l.open_height / 2.0, 4 * l.k, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 0.937, 0.267, 0.267, 1);
    cairo_fill(cr);
    // The label.
    PangoLayout* label = text_layout(cr, label_, l.font_px, 400);
    const auto [lw, lh] = measure(label);
    cairo_set_source_rgba(cr, 0.961, 0.961, 0.969, 1);
    cairo_move_to(cr, l.label_x, (l.open_height - lh) / 2.0);
    pango_cairo_show_layout(cr, label);
    g_object_unref(label);
    // The button.
    rounded(cr, l.button_x, l.button_y, l.button_width, l.button_height, l.button_radius);
    if (pressed_) {
      cairo_set_source_rgba(cr, 0.863, 0.149, 0.149, 1);
    } else if (hot_) {
      cairo_set_source_rgba(cr, 0.973, 0.443, 0.443, 1);
    } else {
      cairo_set_source_rgba(cr, 0.937, 0.267, 0.267, 1);
    }
    cairo_fill(cr);
    PangoLayout* button = text_layout(cr, std::string(INDICATOR_BUTTON_TEXT), l.font_px, 600);
    const auto [bw, bh] = measure(button);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, l.button_x + (l.button_width - bw) / 2.0, l.button_y + (l.button_height - bh) / 2.0);
    pango_cairo_show_layout(cr, button);
    g_object_unref(button);
    cairo_destroy(cr);
    cairo_surface_flush(image);

    shape_from_alpha(image, w, h);
    const int screen = DefaultScreen(d_);
    cairo_surface_t* target = cairo_xlib_surface_create(d_, win_, DefaultVisual(d_, screen), w, h);
    cairo_t* out = cairo_create(target);
    cairo_set_source_rgb(out, 0, 0, 0);
    cairo_paint(out);
    cairo_set_source_surface(out, image, 0, 0);
    cairo_paint(out);
    cairo_destroy(out);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    cairo_surface_destroy(image);

    const long centre =
        long(pack_button_centre(int(l.button_x + l.button_width / 2), int(l.button_y + l.button_height / 2)));
    XChangeProperty(d_, win_, XInternAtom(d_, "_PELLOQUARDEN_BUTTON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&centre), 1);
    XFlush(d_);
  }

  // The window keeps the pixels drawn at least half opaque.
  void shape_from_alpha(cairo_surface_t* image, int w, int h) {
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    std::vector<XRectangle> runs;
    for (int y = 0; y < h; ++y) {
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
  }

  XThreadConnection& x_;
  Display* d_;
  DisconnectCallback callback_;
  ::Window win_ = 0;
  bool mapped_ = false;
  bool hot_ = false;
  bool pressed_ = false;
  std::string label_;
  IndicatorLayout layout_;
  Rect rect_;
};

class X11Indicator final : public Indicator {
 public:
  X11Indicator(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~X11Indicator() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->waker->wake();
    thread_.join();
  }
  void set_viewers(const std::vector<std::string>& names, bool attention) override {
    auto label = indicator_label(names);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->label = std::move(label);
      shared_->attention = shared_->attention || attention;
    }
    shared_->waker->wake();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// How often a lost connection is tried again before the indicator gives up.
constexpr int RECONNECTS = 3;

// Serves one connection until the stop or the connection's loss; false when lost.
bool serve(Shared& shared, XThreadConnection& x, Window& window) {
  std::string label;
  auto next_refresh = std::chrono::steady_clock::now() + REFRESH;
  for (;;) {
    {
      std::lock_guard lock(shared.mutex);
      if (shared.stop) return true;
      if (shared.label != label) {
        label = shared.label;
        window.set_label(label);
      }
      shared.attention = false;
    }
    const auto woke = x.wait(next_refresh);
    if (woke == XThreadConnection::Woke::Lost) return false;
    if (woke == XThreadConnection::Woke::Deadline) {
      next_refresh = std::chrono::steady_clock::now() + REFRESH;
      window.refresh();
    }
    Display* d = x.display();
    while (!x.lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      window.handle(e);
    }
  }
}

void indicator_thread(std::shared_ptr<Shared> shared, DisconnectCallback callback,
                      std::promise<std::expected<void, std::string>> started) {
  pthread_setname_np(pthread_self(), "pq-indicator");
  bool reported = false;
  // A client that kills our connection (xkill, xdotool windowkill) must not take the indicator away.
  for (int attempt = 0; attempt <= RECONNECTS; ++attempt) {
    auto opened = XThreadConnection::open(shared->waker);
    if (!opened) {
      if (!reported) started.set_value(std::unexpected(opened.error()));
      return;
    }
    auto& x = **opened;
    Window window(x, callback);
    if (!window.create()) {
      if (!reported) started.set_value(std::unexpected(std::string(DISPLAY_LOST)));
      return;
    }
    if (!reported) started.set_value({});
    reported = true;
    if (serve(*shared, x, window)) return;
    window.forget();
  }
}

}  // namespace

Started<Indicator> start_indicator_thread(DisconnectCallback on_disconnect) {
  auto shared = std::make_shared<Shared>();
  std::promise<std::expected<void, std::string>> promise;
  auto report = promise.get_future();
  std::thread thread(indicator_thread, shared, std::move(on_disconnect), std::move(promise));
  auto started = report.get();
  if (!started) {
    thread.join();
    return std::unexpected(started.error());
  }
  return std::make_unique<X11Indicator>(std::move(shared), std::move(thread));
}

}  // namespace helper::x11
