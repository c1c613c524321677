// The capture on an Xvfb of its own, with a small X client that paints, animates, splits the screen into
// monitors and changes the pointer. Pictures are checked by decoding the packets with ffmpeg and ffprobe.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "capture_loop.hpp"
#include "runtime/runtime.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "x11/capture_xshm.hpp"
#include "x11/privacy_x11.hpp"

namespace helper::x11 {
namespace {

using namespace std::chrono_literals;
using proto::ScreenUnavailable;
namespace msg = proto::helper_to_agent;

// Reads one command per line and answers each with "ok" (or "ok <value>").
constexpr const char* FIXTURE = R"PY(
import ctypes, select, sys, time
from Xlib import X, display
from Xlib.ext import randr
d = display.Display()
s = d.screen()
root = s.root
gc = root.create_gc()
windows = {}
def colour(r, g, b): return (int(r) << 16) | (int(g) << 8) | int(b)
def fill(target, c, x, y, w, h):
    gc.change(foreground=c)
    target.fill_rectangle(gc, int(x), int(y), int(w), int(h))
class Monitor(ctypes.Structure):
    _fields_ = [("name", ctypes.c_ulong), ("primary", ctypes.c_int), ("automatic", ctypes.c_int),
                ("noutput", ctypes.c_int), ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("mwidth", ctypes.c_int), ("mheight", ctypes.c_int),
                ("outputs", ctypes.POINTER(ctypes.c_ulong))]
xlib = None
made = False
animating = None
frame = 0
print("ok", flush=True)
while True:
    ready, _, _ = select.select([sys.stdin], [], [], 1 / 60 if animating else None)
    if not ready:
        frame += 1
        fill(root, colour(frame % 256, 40, 200), *animating)
        d.sync()
        continue
    words = sys.stdin.readline().split()
    if not words:
        break
    cmd, args = words[0], words[1:]
    reply = ""
    if cmd == "fill":
        fill(root, colour(*args[:3]), *args[3:])
    elif cmd == "animate":
        animating = [int(a) for a in args]
    elif cmd == "still":
        animating = None
    elif cmd == "window":
        r, g, b, x, y, w, h = [int(a) for a in args]
        win = root.create_window(x, y, w, h, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                                 background_pixel=colour(r, g, b), override_redirect=1)
        win.map()
        windows[win.id] = win
        reply = " %d" % win.id
    elif cmd == "cursor":
        # A window whose pointer is a plain 16x16 block.
        x, y, w, h = [int(a) for a in args]
        pix = root.create_pixmap(16, 16, 1)
        pgc = pix.create_gc(foreground=1)
        pix.fill_rectangle(pgc, 0, 0, 16, 16)
        cur = pix.create_cursor(pix, (65535, 0, 0), (0, 0, 0), 3, 4)
        win = root.create_window(x, y, w, h, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                                 background_pixel=colour(0, 0, 0), override_redirect=1, cursor=cur)
        win.map()
        windows[win.id] = win
    elif cmd == "monitors":
        # python-xlib cannot pack this request, so through libXrandr on a connection kept for the monitors' life.
        if xlib is None:
            xlib = ctypes.CDLL("libX11.so.6")
            xrandr = ctypes.CDLL("libXrandr.so.2")
            xlib.XOpenDisplay.restype = ctypes.c_void_p
            xlib.XInternAtom.restype = ctypes.c_ulong
            xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
            xrandr.XRRSetMonitor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Monitor)]
            xrandr.XRRDeleteMonitor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
            xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
            dpy = xlib.XOpenDisplay(None)
        outputs = root.xrandr_get_screen_resources().outputs
        w, h = int(args[0]), int(args[1])
        # A monitor that holds the output cannot be replaced in place, only deleted and set anew.
        for i in range(2 if made else 0):
            xrandr.XRRDeleteMonitor(dpy, root.id, xlib.XInternAtom(dpy, b"half-%d" % i, 0))
        made = True
        for i in range(2):
            out = (ctypes.c_ulong * 1)(outputs[0])
            m = Monitor(xlib.XInternAtom(dpy, b"half-%d" % i, 0), 0, 0, 1 if i == 0 else 0, i * w, 0, w, h,
                        w // 4, h // 4, out)
            xrandr.XRRSetMonitor(dpy, root.id, ctypes.byref(m))
        xlib.XSync(dpy, 0)
    d.sync()
    print("ok" + reply, flush=True)
)PY";

class Fixture {
 public:
  Fixture() : child_({"/usr/bin/python3", "-c", FIXTURE}) { ready_ = child_.wait_for_line("ok").has_value(); }
  bool ready() const { return ready_; }
  // The reply after "ok", or nullopt when the client did not answer.
  std::optional<std::string> run(const std::string& line) {
    if (!child_.write_stdin(line + "\n")) return std::nullopt;
    auto reply = child_.wait_for_line("ok");
    if (!reply) return std::nullopt;
    return reply->substr(2);
  }

 private:
  vtest::Child child_;
  bool ready_ = false;
};

// What the thread sent, in order.
struct Received {
  std::mutex mutex;
  std::vector<proto::HelperToAgent> messages;

  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& m : messages)
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  // The packets after the last StreamStart.
  std::vector<msg::Packet> stream() {
    std::lock_guard lock(mutex);
    std::vector<msg::Packet> out;
    for (const auto& m : messages) {
      if (std::holds_alternative<msg::StreamStart>(m)) out.clear();
      if (auto* p = std::get_if<msg::Packet>(&m)) out.push_back(*p);
    }
    return out;
  }
  std::size_t count_packets() { return of<msg::Packet>().size(); }
};

struct Yuv {
  int y = 0, u = 0, v = 0;
};

struct CaptureX11Test : ::testing::Test {
  std::unique_ptr<vtest::Child> xvfb;
  std::string display;
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::shared_ptr<MonitorRectCell> rect = std::make_shared<MonitorRectCell>();
  std::shared_ptr<CaptureExclusionCell> exclusions = std::make_shared<CaptureExclusionCell>();
  std::unique_ptr<CaptureThread> capture;
  vtest::TempDir dir;

  void SetUp() override {
    rt::ignore_sigpipe();  // as the helper does: a write to a server that has gone would end the test program
    start_xvfb({"-displayfd", "1"});
  }
  void TearDown() override { capture.reset(); }

  // The server, run through `as` (a command that switches users) when given.
  void start_xvfb(std::vector<std::string> where, std::vector<std::string> as = {}) {
    std::vector<std::string> argv = std::move(as);
    argv.emplace_back("Xvfb");
    argv.insert(argv.end(), where.begin(), where.end());
    for (const char* a : {"-noreset", "-nolisten", "tcp", "-screen", "0", "1280x720x24"}) argv.emplace_back(a);
    xvfb = std::make_unique<vtest::Child>(argv);
    if (display.empty()) {
      const auto shown = vtest::use_xvfb_display(*xvfb);
      ASSERT_TRUE(shown) << shown.error();
      display = *shown;
    }
    ASSERT_TRUE(vtest::eventually([&] { return vtest::run_process({"xdpyinfo"}).exit_code == 0; }));
  }

  void start_capture(CaptureTimings timings = {}) {
    CaptureParts parts;
    parts.source = xshm_screen_source({.display = display, .exclusions = exclusions});
    parts.encoders = h264_encoder_maker();
    parts.monitor_rect = rect;
    parts.send = [r = received](proto::HelperToAgent m) {
      std::lock_guard lock(r->mutex);
      r->messages.push_back(std::move(m));
      return true;
    };
    parts.timings = timings;
    auto started = start_screen_capture_thread(std::move(parts));
    ASSERT_TRUE(started);
    capture = std::move(*started);
    capture->send(capture_command::Start{30, 4000});
    capture->send(capture_command::AddCredits{100000});
  }

  bool stream_started(std::size_t count = 1) {
    return vtest::eventually([&] { return received->of<msg::StreamStart>().size() >= count; });
  }

  std::filesystem::path write_stream(const std::string& name) {
    const auto path = dir.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : received->stream()) out.write(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    return path;
  }

  // The last decoded picture of the current stream at (x, y), as ffmpeg decodes it.
  std::optional<Yuv> decoded_at(int width, int height, int x, int y) {
    if (received->stream().empty()) return std::nullopt;  // a new stream without its first picture yet
    const auto path = write_stream("picture.h264");
    auto r = vtest::run_process(
        {"ffmpeg", "-v", "error", "-i", path.string(), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    const std::size_t frame = std::size_t(width) * height * 3 / 2;
    if (r.exit_code != 0 || r.out.size() < frame || !r.err.empty()) {
      ADD_FAILURE() << "ffmpeg: " << r.err;
      return std::nullopt;
    }
    const auto* last = reinterpret_cast<const std::uint8_t*>(r.out.data()) + r.out.size() - frame;
    const std::size_t chroma = std::size_t(width / 2) * (height / 2);
    const std::size_t at = std::size_t(y / 2) * (width / 2) + x / 2;
    return Yuv{last[std::size_t(y) * width + x], last[std::size_t(width) * height + at],
               last[std::size_t(width) * height + chroma + at]};
  }

  // Waits until the newest picture shows `want` at (x, y) within a small tolerance.
  void expect_colour(int width, int height, int x, int y, Yuv want) {
    std::optional<Yuv> got;
    const auto close = [&] {
      got = decoded_at(width, height, x, y);
      return got && std::abs(got->y - want.y) <= 3 && std::abs(got->u - want.u) <= 3 && std::abs(got->v - want.v) <= 3;
    };
    EXPECT_TRUE(vtest::eventually(close, 10s)) << "at " << x << "," << y << ": " << (got ? got->y : -1) << "/"
                                               << (got ? got->u : -1) << "/" << (got ? got->v : -1);
  }
};

// BT.709 limited range.
constexpr Yuv RED{63, 102, 240};
constexpr Yuv BLUE{32, 240, 118};
constexpr Yuv GREEN{173, 42, 26};

TEST_F(CaptureX11Test, FirstPictureIsAKeyframeOfTheScreenInBt709Main) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(fixture.run("fill 0 0 255 0 0 1280 720"));
  ASSERT_TRUE(fixture.run("fill 255 0 0 100 100 200 120"));
  start_capture();
  ASSERT_TRUE(stream_started());
  EXPECT_EQ(received->of<msg::StreamStart>()[0].width, 1280u);
  EXPECT_EQ(received->of<msg::StreamStart>()[0].height, 720u);
  ASSERT_TRUE(vtest::eventually([&] { return received->count_packets() >= 1; }));
  EXPECT_TRUE(received->of<msg::Packet>()[0].keyframe);
  expect_colour(1280, 720, 200, 160, RED);
  expect_colour(1280, 720, 600, 500, BLUE);

  const auto path = write_stream("stream.h264");
  auto probe = vtest::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=profile,width,height,color_space,color_primaries,color_transfer,color_range",
                                   "-of", "default=noprint_wrappers=1", path.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  for (const char* line : {"profile=Main", "width=1280", "height=720", "color_space=bt709", "color_primaries=bt709",
                           "color_transfer=bt709", "color_range=tv"}) {
    EXPECT_NE(probe.out.find(line), std::string::npos) << line << " in " << probe.out;
  }
}

// On a still screen the wait for a frame lasts its whole time-out, unless a command comes: the thread's wake-up
// ends it at once, so that a Stop or the thread's end never waits for the frame.
TEST_F(CaptureX11Test, AWaitForAFrameOnAStillScreenEndsWithTheWakeUp) {
  auto source = xshm_screen_source({.display = display});
  ASSERT_TRUE(source->open_input_desktop());
  auto outputs = source->list_outputs();
  ASSERT_TRUE(outputs && !outputs->empty());
  ASSERT_TRUE(source->duplicate(outputs->front()));
  const auto first = source->acquire_frame(10s, -1);
  ASSERT_TRUE(std::holds_alternative<acquired::Frame>(first)) << "the first frame always brings the picture";
  Waker waker;
  waker.wake();
  const auto woken = source->acquire_frame(10s, waker.fd());
  EXPECT_TRUE(std::holds_alternative<acquired::Woken>(woken)) << "index " << woken.index();
  source->end_duplication();
}

// The service's helper runs as root in the display of a server that another user runs.
TEST_F(CaptureX11Test, AsRootOnTheServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
  xvfb.reset();
  display.clear();
  start_xvfb({"-displayfd", "1"}, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(fixture.run("fill 0 0 255 0 0 1280 720"));
  start_capture();
  const auto unavailable = [&] {
    std::string texts;
    for (const auto& u : received->of<msg::Unavailable>()) texts += u.message + "\n";
    return texts;
  };
  ASSERT_TRUE(stream_started()) << unavailable();
  expect_colour(1280, 720, 600, 500, BLUE);
  EXPECT_EQ(unavailable(), "");
}

TEST_F(CaptureX11Test, AnimationIsPacedAndAStillScreenSendsNothing) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  start_capture();
  ASSERT_TRUE(stream_started());
  ASSERT_TRUE(fixture.run("animate 0 0 1280 720"));
  std::this_thread::sleep_for(500ms);
  const auto before = received->count_packets();
  std::this_thread::sleep_for(2s);
  const auto moving = received->count_packets() - before;
  // The fixture paints at 60 Hz; the capture keeps to 30 frames a second. ThreadSanitizer slows the encoder
  // several times over, so there only the upper bound and frames that keep coming are checked.
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(moving, 10u);
#else
  EXPECT_GE(moving, 40u);
#endif
  EXPECT_LE(moving, 62u);

  ASSERT_TRUE(fixture.run("still"));
  std::this_thread::sleep_for(300ms);
  const auto settled = received->count_packets();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(received->count_packets(), settled);

  // A viewer asking for a keyframe on a still screen gets the kept picture again, once.
  capture->send(capture_command::RequestKeyframe{});
  ASSERT_TRUE(vtest::eventually([&] { return received->count_packets() == settled + 1; }));
  EXPECT_TRUE(received->of<msg::Packet>().back().keyframe);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(received->count_packets(), settled + 1);
}

TEST_F(CaptureX11Test, TwoMonitorsListedAndSelected) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(fixture.run("fill 255 0 0 0 0 640 720"));
  ASSERT_TRUE(fixture.run("fill 0 255 0 640 0 640 720"));
  ASSERT_TRUE(fixture.run("monitors 640 720"));
  ASSERT_NE(vtest::run_process({"xrandr", "--listmonitors"}).out.find("Monitors: 2"), std::string::npos);
  start_capture();
  ASSERT_TRUE(stream_started());
  capture->send(capture_command::SelectMonitor{});
  ASSERT_TRUE(vtest::eventually([&] { return !received->of<msg::Monitors>().empty(); }));
  EXPECT_EQ(received->of<msg::Monitors>()[0], (msg::Monitors{{{640, 720, true}, {640, 720, false}}, 0}));
  EXPECT_EQ(received->of<msg::StreamStart>()[0].width, 640u);
  expect_colour(640, 720, 320, 360, RED);

  capture->send(capture_command::SelectMonitor{1});
  ASSERT_TRUE(stream_started(2));
  ASSERT_TRUE(vtest::eventually([&] { return received->of<msg::Monitors>().size() == 2; }));
  EXPECT_EQ(received->of<msg::Monitors>().back().current, 1u);
  EXPECT_EQ(rect->current(), (PublishedMonitors{DesktopRect{640, 0, 1280, 720}, DesktopRect{0, 0, 640, 720}}))
      << "both halves, as RandR lists them";
  expect_colour(640, 720, 320, 360, GREEN);

  capture->send(capture_command::SelectMonitor{7});
  ASSERT_TRUE(stream_started(3));
  ASSERT_TRUE(vtest::eventually([&] { return received->of<msg::Monitors>().size() == 3; }));
  EXPECT_EQ(received->of<msg::Monitors>().back().current, 0u);
  EXPECT_EQ(rect->current().captured, std::nullopt);
  expect_colour(640, 720, 320, 360, RED);
}

TEST_F(CaptureX11Test, MonitorGeometryChangeRebuildsSilently) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(fixture.run("monitors 640 720"));
  start_capture();
  ASSERT_TRUE(stream_started());
  EXPECT_EQ(received->of<msg::StreamStart>()[0].width, 640u);
  ASSERT_TRUE(fixture.run("monitors 320 720"));  // the same monitors, narrower
  ASSERT_TRUE(stream_started(2));
  EXPECT_EQ(received->of<msg::StreamStart>()[1].width, 320u);
  ASSERT_TRUE(vtest::eventually([&] { return !received->stream().empty(); }));
  EXPECT_TRUE(received->stream()[0].keyframe);
  EXPECT_TRUE(received->of<msg::Unavailable>().empty());
}

TEST_F(CaptureX11Test, PointerPositionAndShape) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  start_capture();
  ASSERT_TRUE(stream_started());
  ASSERT_EQ(vtest::run_process({"xdotool", "mousemove", "300", "200"}).exit_code, 0);
  ASSERT_TRUE(vtest::eventually([&] {
    auto c = received->of<msg::Cursor>();
    return !c.empty() && c.back().x == 300 && c.back().y == 200 && c.back().visible;
  }));
  const auto shapes_before = [&] {
    std::size_t n = 0;
    for (const auto& c : received->of<msg::Cursor>()) n += c.shape.has_value();
    return n;
  };
  const auto first_shapes = shapes_before();
  EXPECT_GE(first_shapes, 1u);
  ASSERT_TRUE(fixture.run("cursor 0 0 1280 720"));
  ASSERT_TRUE(vtest::eventually([&] { return shapes_before() == first_shapes + 1; }));
  const auto shape = *received->of<msg::Cursor>().back().shape;
  EXPECT_EQ(shape.width, 16);
  EXPECT_EQ(shape.height, 16);
  EXPECT_EQ(shape.hot_x, 3);
  EXPECT_EQ(shape.hot_y, 4);
  EXPECT_EQ((std::vector<std::uint8_t>(shape.rgba.begin(), shape.rgba.begin() + 4)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // Moving within the window sends positions, not the same shape again.
  ASSERT_EQ(vtest::run_process({"xdotool", "mousemove", "400", "250"}).exit_code, 0);
  ASSERT_TRUE(vtest::eventually([&] { return received->of<msg::Cursor>().back().x == 400; }));
  EXPECT_EQ(shapes_before(), first_shapes + 1);
}

TEST_F(CaptureX11Test, LostServerIsReportedOnceAndTheStreamComesBack) {
  CaptureTimings timings;
  timings.retry = 100ms;
  start_capture(timings);
  ASSERT_TRUE(stream_started());
  xvfb->terminate();
  (void)xvfb->finish();
  const msg::Unavailable want{ScreenUnavailable::NoDisplay,
                              "입력 데스크톱을 열 수 없음: X 디스플레이를 열 수 없음: " + display};
  ASSERT_TRUE(vtest::eventually([&] { return !received->of<msg::Unavailable>().empty(); }));
  std::this_thread::sleep_for(300ms);  // several retries, kept short: the display number is free meanwhile
  EXPECT_EQ(received->of<msg::Unavailable>(), std::vector{want});

  start_xvfb({display});
  ASSERT_TRUE(stream_started(2));
  ASSERT_TRUE(vtest::eventually([&] { return !received->stream().empty(); }));
  EXPECT_TRUE(received->stream()[0].keyframe);
  EXPECT_EQ(received->of<msg::Unavailable>().size(), 1u);
}

TEST_F(CaptureX11Test, ExcludedWindowLeavesThePictureShowingWhatIsUnderIt) {
  ASSERT_TRUE(composite_present(display));
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(fixture.run("window 0 0 255 0 0 1280 720"));    // the desktop's own window, at the bottom
  ASSERT_TRUE(fixture.run("window 0 255 0 600 50 400 300"));  // stays in the picture
  const auto privacy = fixture.run("window 255 0 0 100 100 300 200");
  ASSERT_TRUE(privacy);
  start_capture();
  ASSERT_TRUE(stream_started());
  expect_colour(1280, 720, 200, 150, RED);
  exclusions->add(std::uint32_t(std::stoul(*privacy)));
  expect_colour(1280, 720, 200, 150, BLUE);
  expect_colour(1280, 720, 800, 200, GREEN);
  exclusions->remove(std::uint32_t(std::stoul(*privacy)));
  expect_colour(1280, 720, 200, 150, RED);
  EXPECT_EQ(received->of<msg::StreamStart>().size(), 1u);
}

// The privacy screen as the local user and the viewers see it at the same moment: black on the screen, the
// desktop in the picture. Both are kept as PNG beside the test program.
TEST_F(CaptureX11Test, PrivacyScreenIsBlackOnTheScreenWhileThePictureShowsTheDesktop) {
  const auto root_pixel = [](int x, int y) {
    const auto r = vtest::run_process({"import", "-window", "root", "-crop",
                                       "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    return r.out.find("#000000") != std::string::npos ? "black" : r.out;
  };
  Fixture fixture;
  ASSERT_TRUE(fixture.ready());
  ASSERT_TRUE(fixture.run("window 255 0 0 0 0 1280 720"));
  start_capture();
  ASSERT_TRUE(stream_started());
  expect_colour(1280, 720, 200, 150, RED);

  auto privacy = start_privacy_thread([] {}, {}, exclusions);
  ASSERT_TRUE(privacy) << privacy.error();
  ASSERT_TRUE(vtest::eventually([&] { return root_pixel(200, 150) == "black"; }));
  EXPECT_EQ(exclusions->windows().size(), 1u);
  expect_colour(1280, 720, 200, 150, RED);
  // A window that opens under the blanking (it is raised over it until the next cover) shows in the picture
  // while the screen stays black: the picture is live, not the one from before.
  ASSERT_TRUE(fixture.run("window 0 255 0 100 100 300 200"));
  expect_colour(1280, 720, 200, 150, GREEN);
  EXPECT_TRUE(vtest::eventually([&] { return root_pixel(200, 150) == "black"; })) << "covered again";
  expect_colour(1280, 720, 200, 150, GREEN);
  const auto kept = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "privacy_screenshots";
  std::filesystem::create_directories(kept);
  EXPECT_EQ(vtest::run_process({"import", "-window", "root", (kept / "capture_root.png").string()}).exit_code, 0);
  const auto stream = write_stream("privacy.h264");
  EXPECT_EQ(vtest::run_process({"ffmpeg", "-v", "error", "-y", "-i", stream.string(), "-update", "1",
                                (kept / "capture_picture.png").string()})
                .exit_code,
            0);

  privacy->reset();
  EXPECT_TRUE(exclusions->windows().empty());
  EXPECT_TRUE(vtest::eventually([&] { return root_pixel(200, 150) != "black"; })) << "the desktop is back";
}

}  // namespace
}  // namespace helper::x11
