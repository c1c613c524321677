// The privacy screen on an Xvfb of its own: covering the root on top of everything, its picture (kept as a
// PNG beside the test program), its button, coming back on top, mapped and alive after other clients
// interfere or kill its connection again and again, saying so once it cannot come back, and the refusal where
// the capture could not leave it out.

#include "x11/privacy_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace helper::x11 {
namespace {

constexpr int W = 1920, H = 1080;

struct Child {
  std::string id;
  std::string name;
  int w = 0, h = 0, x = 0, y = 0;
};

// The root's children as `xwininfo -root -tree` lists them, the top one first.
std::vector<Child> root_children() {
  const auto tree = vtest::run_process({"xwininfo", "-root", "-tree"}).out;
  static const std::regex line(
      R"re(\n\s+(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)): \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
  std::vector<Child> out;
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.push_back({m[1], m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])});
  }
  return out;
}

bool is_viewable(const std::string& id) {
  return vtest::run_process({"xwininfo", "-id", id}).out.find("IsViewable") != std::string::npos;
}

std::string hex_id(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

// The privacy window when it is the viewable top child of the root.
std::optional<Child> privacy_on_top() {
  const auto children = root_children();
  if (children.empty() || children.front().name.find("화면 가리기") == std::string::npos) return std::nullopt;
  if (!is_viewable(children.front().id)) return std::nullopt;
  return children.front();
}

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "privacy_screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// The test's own client: windows of its own and the root's pixels.
struct Client {
  Display* d = XOpenDisplay(nullptr);
  ~Client() { XCloseDisplay(d); }

  ::Window window(int x, int y, int w, int h, unsigned long pixel, bool override_redirect) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = override_redirect;
    attrs.background_pixel = pixel;
    const ::Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, win);
    XSync(d, False);
    return win;
  }

  // Pixels of a root rectangle that are not black.
  int lit_pixels(const PixelRect& r) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.left, r.top, unsigned(r.right - r.left),
                              unsigned(r.bottom - r.top), AllPlanes, ZPixmap);
    if (!image) return -1;
    int lit = 0;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) lit += (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
    }
    XDestroyImage(image);
    return lit;
  }
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }
};

struct PrivacyX11Test : ::testing::Test {
  std::unique_ptr<vtest::Child> xvfb;
  std::shared_ptr<CaptureExclusionCell> excluded = std::make_shared<CaptureExclusionCell>();
  std::atomic<int> clicks{0};
  std::atomic<int> gone{0};
  std::mutex gone_mutex;
  std::string gone_text;

  void start_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"Xvfb",     "-displayfd", "1",
                                  "-noreset", "-nolisten",  "tcp",
                                  "-screen",  "0",          std::to_string(W) + "x" + std::to_string(H) + "x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    xvfb = std::make_unique<vtest::Child>(argv);
    const auto display = vtest::use_xvfb_display(*xvfb);
    ASSERT_TRUE(display) << display.error();
  }
  Started<PrivacyScreen> start(PrivacyTimings timings = {}) {
    return start_privacy_thread([this] { ++clicks; },
                                [this](std::string text) {
                                  std::lock_guard lock(gone_mutex);
                                  gone_text = std::move(text);
                                  ++gone;
                                },
                                excluded, timings);
  }
  // Started with a quick cover timer, for the tests that interfere with it.
  std::unique_ptr<PrivacyScreen> start_covering() {
    PrivacyTimings timings;
    timings.cover_every = std::chrono::milliseconds(250);
    auto started = start(timings);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }
};

TEST_F(PrivacyX11Test, CoversTheRootOnTopInBlackWithItsNoticeAndItsButtonDisconnects) {
  start_server();
  Client client;
  const unsigned long red = 0xFF0000;
  client.window(100, 100, 600, 400, red, false);
  ASSERT_EQ(client.pixel(150, 150), red);

  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto privacy = std::move(*started);
  privacy->set_viewers({"홍길동", "<b>Kim</b>"}, false);
  std::optional<Child> top;
  ASSERT_TRUE(vtest::eventually([&] { return (top = privacy_on_top()).has_value(); }));
  EXPECT_EQ(top->name, "Pelloquarden 화면 가리기");
  EXPECT_EQ((std::array{top->w, top->h, top->x, top->y}), (std::array{W, H, 0, 0})) << "the root's geometry";
  EXPECT_NE(vtest::run_process({"xwininfo", "-id", top->id}).out.find("Override Redirect State: yes"),
            std::string::npos);
  EXPECT_EQ(excluded->windows(),
            (std::vector<CaptureExclusionCell::WindowId>{std::uint32_t(std::stoul(top->id, nullptr, 16))}))
      << "the capture leaves it out";

  // Black over the red window, with the title and the names drawn.
  const auto l = privacy_layout(W, H, 0, 0, true);
  ASSERT_TRUE(vtest::eventually([&] { return client.lit_pixels(l.title) > 500; })) << "the title is drawn";
  EXPECT_EQ(client.pixel(150, 150), 0u) << "the red window is covered";
  EXPECT_EQ(client.lit_pixels({0, 0, W, l.title.top}), 0) << "black above the text";
  EXPECT_GT(client.lit_pixels(*l.names), 200);
  const int unlocked = client.lit_pixels(l.notice);
  EXPECT_GT(unlocked, 200);
  const auto shot = screenshot_dir() / "privacy_1920x1080.png";
  const auto imported = vtest::run_process({"import", "-window", "root", shot.string()});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(vtest::run_process({"fc-list", ":lang=ko"}).out.find("Nanum"), std::string::npos)
      << "a Korean face for the text";

  // The lock line comes with the lock.
  privacy->set_viewers({"홍길동"}, true);
  ASSERT_TRUE(vtest::eventually([&] { return client.lit_pixels(l.notice) > unlocked; }));
  (void)vtest::run_process({"import", "-window", "root", (screenshot_dir() / "privacy_locked.png").string()});

  // A release inside the button is a click; beside it, none.
  const int bx = (l.button.left + l.button.right) / 2, by = (l.button.top + l.button.bottom) / 2;
  ASSERT_EQ(
      vtest::run_process({"xdotool", "mousemove", std::to_string(bx), std::to_string(by), "click", "1"}).exit_code, 0);
  EXPECT_TRUE(vtest::eventually([&] { return clicks == 1; }));
  ASSERT_EQ(
      vtest::run_process({"xdotool", "mousemove", std::to_string(l.button.left - 5), std::to_string(by), "click", "1"})
          .exit_code,
      0);
  ASSERT_EQ(
      vtest::run_process({"xdotool", "mousemove", std::to_string(bx), std::to_string(l.button.bottom), "click", "1"})
          .exit_code,
      0);
  // A click inside once more, so that the two outside have surely been handled before it.
  ASSERT_EQ(
      vtest::run_process({"xdotool", "mousemove", std::to_string(bx), std::to_string(by), "click", "1"}).exit_code, 0);
  EXPECT_TRUE(vtest::eventually([&] { return clicks == 2; }));
  EXPECT_EQ(clicks, 2) << "a click beside the button is no disconnect";

  privacy.reset();
  EXPECT_TRUE(excluded->windows().empty());
  const auto after = root_children();
  EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                           [](const Child& c) { return c.name.find("화면 가리기") != std::string::npos; }));
  EXPECT_EQ(client.pixel(150, 150), red) << "the desktop is back";
}

TEST_F(PrivacyX11Test, ComesBackOnTopMappedAndAliveAfterOtherClientsInterfere) {
  start_server();
  Client client;
  auto privacy = start_covering();
  ASSERT_TRUE(privacy);
  std::optional<Child> top;
  ASSERT_TRUE(vtest::eventually([&] { return (top = privacy_on_top()).has_value(); }));

  // Another always-on-top window raised above it is covered again within the period and a tenth.
  const ::Window other = client.window(0, 0, 300, 300, 0x00FF00, true);
  const auto raised = std::chrono::steady_clock::now();
  ASSERT_EQ(root_children().front().id, hex_id(other));
  ASSERT_TRUE(vtest::eventually([&] { return privacy_on_top().has_value(); }));
  EXPECT_LE(std::chrono::steady_clock::now() - raised, std::chrono::milliseconds(1100));

  // Unmapped by another client: mapped again.
  const auto id = std::stoul(top->id, nullptr, 16);
  XUnmapWindow(client.d, id);
  XSync(client.d, False);
  ASSERT_FALSE(is_viewable(top->id));
  EXPECT_TRUE(vtest::eventually([&] { return is_viewable(top->id); }));

  // Destroyed by another client: made again, and the capture told the new window.
  XDestroyWindow(client.d, id);
  XSync(client.d, False);
  std::optional<Child> again;
  ASSERT_TRUE(vtest::eventually([&] { return (again = privacy_on_top()).has_value() && again->id != top->id; }));
  EXPECT_EQ(excluded->windows(),
            (std::vector<CaptureExclusionCell::WindowId>{std::uint32_t(std::stoul(again->id, nullptr, 16))}));
}

TEST_F(PrivacyX11Test, ComesBackAfterEveryKillOfItsConnection) {
  start_server();
  Client client;
  auto privacy = start_covering();
  ASSERT_TRUE(privacy);
  privacy->set_viewers({"홍길동"}, false);
  // A mark of the test's own on each window it kills: the server may give the next window the same id.
  const Atom mark = XInternAtom(client.d, "TEST_KILLED", False);
  const auto marked = [&](const std::string& id) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(client.d, std::stoul(id, nullptr, 16), mark, 0, 1, False, AnyPropertyType, &type, &format,
                       &items, &after, &data);
    if (data) XFree(data);
    return type != None;
  };
  for (int kill = 0; kill < 8; ++kill) {
    std::optional<Child> top;
    ASSERT_TRUE(vtest::eventually([&] { return (top = privacy_on_top()).has_value() && !marked(top->id); }))
        << "covered again after " << kill << " kills";
    const auto id = std::stoul(top->id, nullptr, 16);
    const unsigned char one = 1;
    XChangeProperty(client.d, id, mark, XA_INTEGER, 8, PropModeReplace, &one, 1);
    XKillClient(client.d, id);
    XSync(client.d, False);
  }
  std::optional<Child> top;
  EXPECT_TRUE(vtest::eventually([&] { return (top = privacy_on_top()).has_value() && !marked(top->id); }));
  EXPECT_EQ(gone, 0) << "never given up";
  EXPECT_EQ(excluded->windows(),
            (std::vector<CaptureExclusionCell::WindowId>{std::uint32_t(std::stoul(top->id, nullptr, 16))}))
      << "the capture leaves out the window that is there, and only it";
}

TEST_F(PrivacyX11Test, SaysSoOnceTheScreenCannotBeCoveredAgain) {
  start_server();
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(vtest::eventually([&] { return privacy_on_top().has_value(); }));
  xvfb->terminate();
  EXPECT_TRUE(vtest::eventually([&] { return gone == 1; }));
  std::lock_guard lock(gone_mutex);
  EXPECT_NE(gone_text.find("화면 가리기 창을 다시 만들지 못해 화면이 보입니다: "), std::string::npos) << gone_text;
  EXPECT_TRUE(excluded->windows().empty());
}

TEST_F(PrivacyX11Test, RefusedWhereTheCaptureCouldNotLeaveItOut) {
  start_server({"-extension", "Composite"});
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), PRIVACY_UNSUPPORTED);
  EXPECT_EQ(started.error(), "이 X 서버에서는 화면 가리기를 쓸 수 없습니다(Composite 확장이 필요합니다)");
  const auto children = root_children();
  EXPECT_TRUE(std::none_of(children.begin(), children.end(),
                           [](const Child& c) { return c.name.find("화면 가리기") != std::string::npos; }));
  EXPECT_TRUE(excluded->windows().empty());
}

}  // namespace
}  // namespace helper::x11
