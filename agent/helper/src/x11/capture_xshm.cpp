#include "x11/capture_xshm.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "x11/cursor_xfixes.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

std::string x_error_text(const xcb_generic_error_t* error) {
  return fmt::format(fmt::runtime(X_ERROR), int(error->error_code), int(error->major_code), int(error->minor_code));
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

bool extension_present(xcb_connection_t* c, xcb_extension_t* ext) {
  const auto* data = xcb_get_extension_data(c, ext);
  return data && data->present;
}

// The server attaches a segment with its own rights. A helper run as root in another user's display (service
// mode) hands the segment to the server's user so that it can; the mode stays 0600, so nobody else can. A
// server run as root needs nothing.
void give_segment_to_server(xcb_connection_t* conn, int shm_id) {
  ucred server{};
  socklen_t size = sizeof server;
  if (::getsockopt(xcb_get_file_descriptor(conn), SOL_SOCKET, SO_PEERCRED, &server, &size) != 0) return;
  if (server.uid == ::geteuid() || server.uid == 0) return;
  shmid_ds segment{};
  if (shmctl(shm_id, IPC_STAT, &segment) != 0) return;
  segment.shm_perm.uid = server.uid;
  (void)shmctl(shm_id, IPC_SET, &segment);  // if this fails, the attach below says so
}

bool meets(const DesktopRect& r, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return x < r.right && x + w > r.left && y < r.bottom && y + h > r.top;
}

class XshmSource final : public ScreenSource {
 public:
  explicit XshmSource(XshmSourceOptions options) : options_(std::move(options)) {}
  ~XshmSource() override {
    end_duplication();
    disconnect();
  }

  std::expected<std::string, std::string> open_input_desktop() override {
    if (connected()) return std::string(DESKTOP_NAME);
    disconnect();
    int screen_number = 0;
    const char* name = options_.display.empty() ? nullptr : options_.display.c_str();
    {
      const auto held = connecting();
      conn_ = xcb_connect(name, &screen_number);
    }
    if (xcb_connection_has_error(conn_)) {
      disconnect();
      const char* shown = name ? name : std::getenv("DISPLAY");
      return std::unexpected(fmt::format(fmt::runtime(DISPLAY_OPEN_FAILED), shown ? shown : ""));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      disconnect();
      return std::unexpected(fmt::format(fmt::runtime(DISPLAY_OPEN_FAILED), "screen"));
    }
    screen_ = it.data;
    query_extensions();
    return std::string(DESKTOP_NAME);
  }

  std::expected<void, std::string> attach_input_desktop() override { return {}; }

  std::expected<std::vector<OutputEntry>, CaptureFailure> list_outputs() override {
    if (!connected()) {
      return std::unexpected(CaptureFailure{proto::ScreenUnavailable::NoDisplay,
                                            fmt::format(fmt::runtime(NO_MONITOR_CAUSE), DISPLAY_LOST)});
    }
    return read_monitors();
  }

  std::expected<FrameSize, CaptureFailure> duplicate(const OutputEntry& output) override {
    using proto::ScreenUnavailable;
    end_duplication();
    const auto output_failed = [](std::string_view cause) {
      return std::unexpected(
          CaptureFailure{ScreenUnavailable::NoDisplay, fmt::format(fmt::runtime(OUTPUT_FAILED), cause)});
    };
    const auto duplicate_failed = [](std::string_view cause) {
      return std::unexpected(
          CaptureFailure{ScreenUnavailable::NoDisplay, fmt::format(fmt::runtime(DUPLICATE_FAILED), cause)});
    };
    if (!connected()) return output_failed(DISPLAY_LOST);
    if (!has_shm_) return output_failed(NO_SHM);
    if (!has_damage_) return output_failed(NO_DAMAGE);
    if (!thirty_two_bits_per_pixel())
      return output_failed(fmt::format(fmt::runtime(SCREEN_DEPTH), int(screen_->root_depth)));
    const std::uint32_t w = output.width(), h = output.height();
    if (w == 0 || h == 0) return FrameSize{w, h};

    Duplication d;
    d.output = output;
    d.bytes = std::size_t{w} * h * 4;
    d.shm_id = shmget(IPC_PRIVATE, d.bytes, IPC_CREAT | 0600);
    if (d.shm_id < 0) return duplicate_failed(os_error_text(errno));
    give_segment_to_server(conn_, d.shm_id);
    void* mem = shmat(d.shm_id, nullptr, 0);
    if (mem == reinterpret_cast<void*>(-1)) {
      const int e = errno;
      shmctl(d.shm_id, IPC_RMID, nullptr);
      return duplicate_failed(os_error_text(e));
    }
    d.memory = static_cast<std::uint8_t*>(mem);
    d.segment = xcb_generate_id(conn_);
    auto* error = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, d.segment, std::uint32_t(d.shm_id), 0));
    // Marked for removal once the server holds it, so that it goes away with both of us whatever happens.
    shmctl(d.shm_id, IPC_RMID, nullptr);
    if (error) {
      const auto text = x_error_text(error);
      std::free(error);
      shmdt(d.memory);
      return duplicate_failed(text);
    }
    d.damage = xcb_generate_id(conn_);
    xcb_damage_create(conn_, d.damage, screen_->root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    if (has_xfixes_) watch_cursor_changes(conn_, screen_->root);
    if (has_randr_) xcb_randr_select_input(conn_, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    xcb_flush(conn_);
    auto monitors = read_monitors();
    d.monitors = std::move(monitors);
    d.next_monitor_check = Clock::now() + options_.monitor_check;
    dup_ = std::move(d);
    return FrameSize{w, h};
  }

  AcquireResult acquire_frame(std::chrono::milliseconds timeout, int wake_fd) override {
    if (!dup_) return acquired::Lost{};
    auto& d = *dup_;
    const auto deadline = Clock::now() + timeout;
    acquired::Frame frame;
    for (;;) {
      if (!connected()) return acquired::Lost{};
      if (!drain_events()) return acquired::Lost{};
      if (exclusions_changed()) d.damaged = true;
      if (Clock::now() >= d.next_monitor_check) {
        d.next_monitor_check = Clock::now() + options_.monitor_check;
        if (read_monitors() != d.monitors) return acquired::Lost{};
      }
      read_pointer(frame);
      if (d.damaged || frame.pointer_moved || d.cursor_dirty) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return acquired::Timeout{};
      pollfd p[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // Pointer motion brings no event on this connection, so it is looked at again at least once per frame.
      (void)::poll(p, wake_fd >= 0 ? 2 : 1, int(left.count()));
      if (wake_fd >= 0 && (p[1].revents & POLLIN)) return acquired::Woken{};
    }
    if (d.damaged) {
      d.damaged = false;
      xcb_damage_subtract(conn_, d.damage, XCB_NONE, XCB_NONE);
      if (!grab()) return acquired::Lost{};
      frame.new_image = true;
      d.have_image = true;
    }
    if (d.cursor_dirty) {
      d.cursor_dirty = false;
      if (has_xfixes_) frame.shape = read_cursor_shape(conn_);
    }
    if (d.have_image) {
      const std::uint32_t w = d.output.width(), h = d.output.height();
      frame.image = media::FrameView{w, h, w * 4, media::PixelFormat::Bgra, {d.memory, d.bytes}};
    }
    return frame;
  }

  bool release_frame() override { return true; }

  void end_duplication() override {
    if (!dup_) return;
    if (connected()) {
      xcb_damage_destroy(conn_, dup_->damage);
      xcb_shm_detach(conn_, dup_->segment);
      if (dup_->composed) xcb_free_pixmap(conn_, dup_->composed);
      if (dup_->gc) xcb_free_gc(conn_, dup_->gc);
      xcb_flush(conn_);
    }
    shmdt(dup_->memory);
    dup_.reset();
  }

 private:
  struct Duplication {
    OutputEntry output;
    int shm_id = -1;
    std::uint8_t* memory = nullptr;
    std::size_t bytes = 0;
    xcb_shm_seg_t segment = 0;
    xcb_damage_damage_t damage = 0;
    bool damaged = true;  // the first frame always carries an image
    bool have_image = false;
    bool cursor_dirty = true;
    std::vector<OutputEntry> monitors;
    Clock::time_point next_monitor_check;
    bool pointer_known = false;
    std::int32_t pointer_x = 0, pointer_y = 0;
    bool pointer_visible = false;
    std::vector<CaptureExclusionCell::WindowId> excluded;
    xcb_pixmap_t composed = 0;
    xcb_gcontext_t gc = 0;
  };

  bool connected() const { return conn_ && !xcb_connection_has_error(conn_); }

  void disconnect() {
    if (dup_) {
      shmdt(dup_->memory);
      dup_.reset();
    }
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    screen_ = nullptr;
    redirected_ = false;
  }

  void query_extensions() {
    has_shm_ = extension_present(conn_, &xcb_shm_id);
    has_damage_ = has_xfixes_ = has_randr_ = has_composite_ = false;
    if (extension_present(conn_, &xcb_xfixes_id)) {
      // XFIXES must be told the version first; DAMAGE needs it as well.
      auto r = own(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
      has_xfixes_ = r != nullptr;
    }
    if (extension_present(conn_, &xcb_damage_id)) {
      auto r = own(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
      has_damage_ = r != nullptr;
    }
    if (extension_present(conn_, &xcb_randr_id)) {
      auto r = own(xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
      has_randr_ = r && (r->major_version > 1 || r->minor_version >= 5);
    }
    if (extension_present(conn_, &xcb_composite_id)) {
      auto r = own(xcb_composite_query_version_reply(conn_, xcb_composite_query_version(conn_, 0, 4), nullptr));
      has_composite_ = r && (r->major_version > 0 || r->minor_version >= 2);
    }
  }

  bool thirty_two_bits_per_pixel() const {
    const auto* setup = xcb_get_setup(conn_);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == screen_->root_depth) return it.data->bits_per_pixel == 32 && screen_->root_depth >= 24;
    }
    return false;
  }

  std::vector<OutputEntry> read_monitors() {
    std::vector<OutputEntry> out;
    if (has_randr_) {
      auto r = own(xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, screen_->root, 1), nullptr));
      if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem && out.size() < MAX_OUTPUTS;
             xcb_randr_monitor_info_next(&it)) {
          const auto* m = it.data;
          out.push_back({{m->x, m->y, m->x + m->width, m->y + m->height}});
        }
      }
    }
    if (out.empty()) out.push_back({{0, 0, screen_->width_in_pixels, screen_->height_in_pixels}});
    return out;
  }

  // False when the connection broke.
  bool drain_events() {
    auto& d = *dup_;
    const auto* damage = xcb_get_extension_data(conn_, &xcb_damage_id);
    const auto* xfixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    const auto* randr = xcb_get_extension_data(conn_, &xcb_randr_id);
    while (auto* event = xcb_poll_for_event(conn_)) {
      const std::uint8_t type = event->response_type & 0x7F;
      if (damage && damage->present && type == damage->first_event + XCB_DAMAGE_NOTIFY) {
        const auto* n = reinterpret_cast<xcb_damage_notify_event_t*>(event);
        // Only what meets the captured monitor is a new picture.
        if (meets(d.output.rect, n->area.x, n->area.y, n->area.width, n->area.height)) d.damaged = true;
      } else if (xfixes && xfixes->present && type == xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY) {
        d.cursor_dirty = true;
      } else if (randr && randr->present && type == randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        d.next_monitor_check = Clock::now();
      }
      std::free(event);
    }
    return connected();
  }

  void read_pointer(acquired::Frame& frame) {
    auto& d = *dup_;
    auto r = own(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr));
    if (!r) return;
    const std::int32_t x = r->root_x - d.output.rect.left;
    const std::int32_t y = r->root_y - d.output.rect.top;
    const bool visible = r->same_screen && meets(d.output.rect, r->root_x, r->root_y, 1, 1);
    frame.pointer_x = x;
    frame.pointer_y = y;
    frame.pointer_visible = visible;
    if (!d.pointer_known || x != d.pointer_x || y != d.pointer_y || visible != d.pointer_visible) {
      frame.pointer_moved = true;
      d.pointer_known = true;
      d.pointer_x = x;
      d.pointer_y = y;
      d.pointer_visible = visible;
    }
  }

  bool exclusions_changed() {
    if (!options_.exclusions) return false;
    auto now = options_.exclusions->windows();
    std::sort(now.begin(), now.end());
    if (now == dup_->excluded) return false;
    dup_->excluded = std::move(now);
    return true;
  }

  // Into the shared segment; an error (BadMatch once the screen changed under us) means the duplication is gone.
  bool grab() {
    auto& d = *dup_;
    const auto& r = d.output.rect;
    xcb_drawable_t from = screen_->root;
    std::int16_t x = std::int16_t(r.left), y = std::int16_t(r.top);
    if (!d.excluded.empty() && has_composite_) {
      compose();
      from = d.composed;
      x = y = 0;
    }
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_shm_get_image_reply(
        conn_,
        xcb_shm_get_image(conn_, from, x, y, std::uint16_t(d.output.width()), std::uint16_t(d.output.height()), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, d.segment, 0),
        &error));
    std::free(error);
    return reply != nullptr;
  }

  // The monitor as the top-level windows other than the excluded ones would show it, bottom to top.
  void compose() {
    auto& d = *dup_;
    const auto& r = d.output.rect;
    const std::uint16_t w = std::uint16_t(d.output.width()), h = std::uint16_t(d.output.height());
    if (!redirected_) {
      // The server keeps drawing the screen as before; the windows' own images become readable.
      xcb_composite_redirect_subwindows(conn_, screen_->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      redirected_ = true;
    }
    if (!d.composed) {
      d.composed = xcb_generate_id(conn_);
      xcb_create_pixmap(conn_, screen_->root_depth, d.composed, screen_->root, w, h);
      d.gc = xcb_generate_id(conn_);
      const std::uint32_t values[] = {screen_->black_pixel, 0};
      xcb_create_gc(conn_, d.gc, d.composed, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    }
    const xcb_rectangle_t all{0, 0, w, h};
    xcb_poly_fill_rectangle(conn_, d.composed, d.gc, 1, &all);
    // The root's own background; its children are clipped out and drawn below.
    xcb_copy_area(conn_, screen_->root, d.composed, d.gc, std::int16_t(r.left), std::int16_t(r.top), 0, 0, w, h);

    auto tree = own(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, screen_->root), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (int i = 0; i < count; ++i) {
      attributes.push_back(xcb_get_window_attributes(conn_, children[i]));
      geometries.push_back(xcb_get_geometry(conn_, children[i]));
    }
    for (int i = 0; i < count; ++i) {
      auto a = own(xcb_get_window_attributes_reply(conn_, attributes[std::size_t(i)], nullptr));
      auto g = own(xcb_get_geometry_reply(conn_, geometries[std::size_t(i)], nullptr));
      if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
      if (std::binary_search(d.excluded.begin(), d.excluded.end(), children[i])) continue;
      if (g->depth != screen_->root_depth) continue;
      const int outer_w = g->width + 2 * g->border_width, outer_h = g->height + 2 * g->border_width;
      if (!meets(r, g->x, g->y, outer_w, outer_h)) continue;
      const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
      xcb_composite_name_window_pixmap(conn_, children[i], pixmap);
      xcb_copy_area(conn_, pixmap, d.composed, d.gc, 0, 0, std::int16_t(g->x - r.left), std::int16_t(g->y - r.top),
                    std::uint16_t(outer_w), std::uint16_t(outer_h));
      xcb_free_pixmap(conn_, pixmap);
    }
  }

  XshmSourceOptions options_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  bool has_shm_ = false, has_damage_ = false, has_xfixes_ = false, has_randr_ = false, has_composite_ = false;
  bool redirected_ = false;
  std::optional<Duplication> dup_;
};

}  // namespace

std::unique_ptr<ScreenSource> xshm_screen_source(XshmSourceOptions options) {
  return std::make_unique<XshmSource>(std::move(options));
}

bool composite_present(const std::string& display) {
  xcb_connection_t* c = nullptr;
  {
    const auto held = connecting();
    c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  }
  const bool present = !xcb_connection_has_error(c) && extension_present(c, &xcb_composite_id);
  xcb_disconnect(c);
  return present;
}

}  // namespace helper::x11
