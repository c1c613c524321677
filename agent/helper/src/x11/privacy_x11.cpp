// The privacy screen: a black override-redirect window over the whole root with the notice and a button
// that disconnects everybody. It only raises itself on its timer, never in answer to being covered, so that
// it cannot fight another always-on-top window without end. Another client can unmap or destroy it, or kill
// its connection; the timer maps it again, a destroyed one is made again and a killed connection opened
// again, so the screen never stays uncovered. One that cannot be made again says so.

#include "x11/privacy_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include "main_loop.hpp"
#include "x11/monitors.hpp"
#include "x11/part_connection.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {

bool capture_exclusion_supported(Display* d) {
  int event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) return false;
  int major = 0, minor = 0;
  if (!XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) return false;
  return XRenderQueryExtension(d, &event_base, &error_base);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* FONT_FAMILIES = "Malgun Gothic, Noto Sans CJK KR, NanumGothic, Sans";

// The one command: who is connected, and whether the keyboard is locked. The last one counts.
struct SetViewers {
  std::vector<std::string> names;
  bool locked = false;
};

struct Colour {
  double r, g, b;
};

PangoLayout* text_layout(cairo_t* cr, const std::string& text, int px, PangoWeight weight, int width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_context_set_language(pango_layout_get_context(layout), pango_language_from_string("ko"));
  PangoFontDescription* font = pango_font_description_from_string(FONT_FAMILIES);
  pango_font_description_set_absolute_size(font, double(px) * PANGO_SCALE);
  pango_font_description_set_weight(font, weight);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, text.c_str(), -1);  // plain text: names are never markup
  return layout;
}

// One line, cut with an ellipsis, centred in the rectangle both ways.
void draw_line(cairo_t* cr, const std::string& text, const PixelRect& r, int px, PangoWeight weight, Colour c) {
  PangoLayout* layout = text_layout(cr, text, px, weight, r.right - r.left);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_move_to(cr, r.left, r.top + (r.bottom - r.top - logical.height) / 2.0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Word-wrapped from the rectangle's top, centred, clipped to it.
void draw_wrapped(cairo_t* cr, const std::string& text, const PixelRect& r, int px, Colour c) {
  PangoLayout* layout = text_layout(cr, text, px, PANGO_WEIGHT_NORMAL, r.right - r.left);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_move_to(cr, r.left, r.top);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

class Cover final {
 public:
  Cover(XThreadConnection& x, DisconnectCallback cb, std::shared_ptr<CaptureExclusionCell> excluded)
      : x_(x), d_(x.display()), callback_(std::move(cb)), excluded_(std::move(excluded)) {}
  ~Cover() { destroy(); }

  bool create() {
    const int screen = DefaultScreen(d_);
    const ::Window root = DefaultRootWindow(d_);
    const auto [w, h] = root_size();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d_, screen);
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    if (!cursor_) cursor_ = XCreateFontCursor(d_, XC_left_ptr);
    attrs.cursor = cursor_;
    win_ = XCreateWindow(d_, root, 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask | CWCursor, &attrs);
    if (!win_) return false;
    // The root's size changes come as its ConfigureNotify.
    XSelectInput(d_, root, StructureNotifyMask);
    const auto title = fmt::format(fmt::runtime(PRIVACY_TITLE), display_name());
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XStoreName(d_, win_, title.c_str());
    XSync(d_, False);
    if (x_.lost()) return false;
    // Named before it shows, so no picture holds it.
    excluded_->add(static_cast<CaptureExclusionCell::WindowId>(win_));
    XMapRaised(d_, win_);
    XSync(d_, False);
    return !x_.lost();
  }

  void destroy() {
    if (!win_) return;
    if (!x_.lost()) {
      // Out of sight before the capture may see it again.
      XUnmapWindow(d_, win_);
      XSync(d_, False);
    }
    excluded_->remove(static_cast<CaptureExclusionCell::WindowId>(win_));
    if (!x_.lost()) {
      XDestroyWindow(d_, win_);
      XSync(d_, False);
    }
    win_ = 0;
  }

  // After a lost connection the window went with it.
  void forget() {
    if (win_) excluded_->remove(static_cast<CaptureExclusionCell::WindowId>(win_));
    win_ = 0;
  }

  void set_texts(PrivacyTexts texts) {
    texts_ = std::move(texts);
    paint();
  }

  // Over the whole root again, mapped and on top.
  void cover() {
    if (!win_) return;
    const auto [w, h] = root_size();
    if (w != size_.first || h != size_.second) {
      XMoveResizeWindow(d_, win_, 0, 0, unsigned(w), unsigned(h));
      paint();
    } else {
      XMoveWindow(d_, win_, 0, 0);
    }
    XMapRaised(d_, win_);
    XFlush(d_);
  }

  void handle(XEvent& e) {
    switch (e.type) {
      case Expose:
        if (e.xexpose.window == win_ && e.xexpose.count == 0) paint();
        break;
      case ButtonRelease:
        // A click is the release inside the button as it was last painted; where the press began does not
        // matter.
        if (e.xbutton.window == win_ && e.xbutton.button == Button1 && button_ &&
            button_->contains(e.xbutton.x, e.xbutton.y) && callback_) {
          callback_();
        }
        break;
      case ConfigureNotify:
        if (e.xconfigure.window == DefaultRootWindow(d_)) cover();
        break;
      case DestroyNotify:
        if (e.xdestroywindow.window == win_) {
          excluded_->remove(static_cast<CaptureExclusionCell::WindowId>(win_));
          win_ = 0;
          button_.reset();
          if (create()) paint();
        }
        break;
      default: break;
    }
  }

 private:
  std::pair<int, int> root_size() const {
    ::Window root_return;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    if (!XGetGeometry(d_, DefaultRootWindow(d_), &root_return, &x, &y, &w, &h, &border, &depth)) {
      const int screen = DefaultScreen(d_);
      return {DisplayWidth(d_, screen), DisplayHeight(d_, screen)};
    }
    return {std::max(int(w), 1), std::max(int(h), 1)};
  }

  void paint() {
    if (!win_) return;
    const auto [w, h] = root_size();
    size_ = {w, h};
    const auto monitors = read_monitors(d_);
    const auto& primary = monitors.monitors[monitors.primary];
    const auto l = privacy_layout(primary.width, primary.height, -primary.x, -primary.y, texts_.names.has_value());
    const int screen = DefaultScreen(d_);
    cairo_surface_t* target = cairo_xlib_surface_create(d_, win_, DefaultVisual(d_, screen), w, h);
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    const Colour white{1, 1, 1};
    draw_line(cr, texts_.headline, l.title, l.title_px, PANGO_WEIGHT_BOLD, white);
    if (texts_.names && l.names) draw_line(cr, *texts_.names, *l.names, l.body_px, PANGO_WEIGHT_NORMAL, {1, 0.749, 0});
    draw_wrapped(cr, texts_.notice, l.notice, l.body_px, {0.733, 0.733, 0.733});
    const auto& b = l.button;
    cairo_set_source_rgb(cr, 0.533, 0.533, 0.533);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, b.left + 0.5, b.top + 0.5, b.right - b.left - 1, b.bottom - b.top - 1);
    cairo_stroke(cr);
    draw_line(cr, texts_.button, b, l.body_px, PANGO_WEIGHT_NORMAL, white);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    XFlush(d_);
    button_ = b;
  }

  XThreadConnection& x_;
  Display* d_;
  DisconnectCallback callback_;
  std::shared_ptr<CaptureExclusionCell> excluded_;
  ::Window win_ = 0;
  Cursor cursor_ = 0;
  std::pair<int, int> size_{0, 0};
  PrivacyTexts texts_ = privacy_notice_text({}, false);
  std::optional<PixelRect> button_;  // none until the first painting
};

class X11Privacy final : public PrivacyScreen {
 public:
  explicit X11Privacy(std::unique_ptr<PartThread<SetViewers>> part) : part_(std::move(part)) {}
  void set_viewers(const std::vector<std::string>& names, bool locked) override {
    (void)part_->post(SetViewers{names, locked});
  }

 private:
  std::unique_ptr<PartThread<SetViewers>> part_;
};

// Serves one connection until the stop or the connection's loss; `texts` is the notice as last asked.
SessionEnd serve(Mailbox<SetViewers>& mailbox, XThreadConnection& x, Cover& cover, PrivacyTexts& texts,
                 PrivacyTimings timings) {
  auto next_cover = Clock::now() + timings.cover_every;
  for (;;) {
    if (auto commands = mailbox.take_all(); !commands.empty()) {
      texts = privacy_notice_text(commands.back().names, commands.back().locked);
      cover.set_texts(texts);
    }
    if (mailbox.ended()) return session_end::Stopped{};
    const auto woke = x.wait(*mailbox.waker(), next_cover);
    if (woke == XThreadConnection::Woke::Lost) return session_end::Lost{};
    if (Clock::now() >= next_cover) {
      next_cover = Clock::now() + timings.cover_every;
      cover.cover();
    }
    Display* d = x.display();
    while (!x.lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      cover.handle(e);
    }
  }
}

void privacy_thread(Mailbox<SetViewers>& mailbox, StartReport& report, DisconnectCallback callback,
                    GoneCallback on_gone, std::shared_ptr<CaptureExclusionCell> excluded, PrivacyTimings timings) {
  PrivacyTexts texts = privacy_notice_text({}, false);
  const GoneCallback gone = [&on_gone](std::string reason) {
    if (on_gone) on_gone(fmt::format(fmt::runtime(PRIVACY_GONE), reason));
  };
  keep_connected(mailbox, report, timings.reconnect, gone, [&](XThreadConnection& x, StartReport& r) -> SessionEnd {
    // Without a way to leave the window out the viewers would see black: refuse rather than blank the stream.
    if (!capture_exclusion_supported(x.display())) return session_end::Failed{std::string(PRIVACY_UNSUPPORTED)};
    Cover cover(x, callback, excluded);
    if (!cover.create()) {
      cover.forget();
      return session_end::Failed{std::string(DISPLAY_LOST)};
    }
    r.started();
    cover.set_texts(texts);
    auto end = serve(mailbox, x, cover, texts, timings);
    if (std::holds_alternative<session_end::Lost>(end)) cover.forget();
    return end;
  });
}

}  // namespace

Started<PrivacyScreen> start_privacy_thread(DisconnectCallback on_disconnect, GoneCallback on_gone,
                                            std::shared_ptr<CaptureExclusionCell> excluded, PrivacyTimings timings) {
  auto part = start_part_thread<SetViewers>(
      {"pq-privacy", PRIVACY_THREAD_ENDED},
      [on_disconnect = std::move(on_disconnect), on_gone = std::move(on_gone), excluded = std::move(excluded), timings](
          Mailbox<SetViewers>& mailbox, StartReport& report) mutable {
        privacy_thread(mailbox, report, std::move(on_disconnect), std::move(on_gone), std::move(excluded), timings);
      });
  if (!part) return std::unexpected(std::move(part.error()));
  return std::make_unique<X11Privacy>(std::move(*part));
}

}  // namespace helper::x11
