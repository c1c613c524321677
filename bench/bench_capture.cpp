// A 1920×1080 grab of a changing screen on an Xvfb of the benchmark's own: our screen source (damage, then a
// shared-memory grab) against ffmpeg's x11grab on the same display while the same client keeps painting.
// Time per frame for both, the median of three runs of 10000 frames, the two sides taking turns; ffmpeg's as
// it reports its own grabbing loop.
//
//   build/main/bench/bench_capture [--benchmark_filter=…]

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "own_display.hpp"
#include "ratio_report.hpp"
#include "testing/child.hpp"
#include "turns.hpp"
#include "x11/capture_xshm.hpp"

// Last: Xlib's macros (None, Status) would clash with the names above.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Frames per run: some seconds of grabbing, so that a shared machine's passing load evens out within a run.
constexpr int FRAMES = 10000;

// A client that keeps changing a corner of the screen as fast as the server takes it, so that every grab has a
// new image to take.
class Painter {
 public:
  explicit Painter(const std::string& display) : thread_([this, display] { paint(display); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void paint(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) std::abort();
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    for (unsigned long step = 0; !stop_; ++step) {
      XSetForeground(display, gc, (step * 0x010305) & 0xFFFFFF);
      XFillRectangle(display, root, gc, 0, 0, 64, 64);
      XSync(display, False);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ffmpeg's own account of its grabbing loop ("bench: … rtime=0.558s"), which leaves out its start. Asked for
// 10000 frames a second so that its pacing never waits: at 1000 it would sleep to at least 1 ms a frame.
double ffmpeg_seconds(const std::string& display, int frames) {
  const std::string command =
      "ffmpeg -nostdin -hide_banner -nostats -benchmark -f x11grab -draw_mouse 0 -framerate 10000 -video_size "
      "1920x1080 -i " +
      display + " -frames:v " + std::to_string(frames) + " -f null - 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  double seconds = -1;
  std::array<char, 512> line;
  while (std::fgets(line.data(), int(line.size()), out)) {
    if (const char* at = std::strstr(line.data(), "rtime=")) seconds = std::atof(at + 6);
  }
  return pclose(out) == 0 ? seconds : -1;
}

// Both sides on one display while the same client paints, taking turns, RUNS runs each; each side's figure is
// its median run, in seconds per frame.
constexpr int RUNS = 3;

struct Figures {
  std::string error;
  double ours = 0;
  double ffmpeg = 0;
};

Figures measure() {
  Figures f;
  bench::OwnDisplay display;
  Painter painter(display.name);
  auto source = helper::x11::xshm_screen_source({.display = display.name});
  if (!source->open_input_desktop() || !source->attach_input_desktop()) return {"no desktop"};
  auto outputs = source->list_outputs();
  if (!outputs || outputs->empty()) return {"no monitor"};
  // Seconds for `n` frames that each carry a new image.
  const auto grab_frames = [&](int n) {
    const auto start = Clock::now();
    for (int got = 0; got < n;) {
      const auto result = source->acquire_frame(1000ms, -1);
      const auto* frame = std::get_if<helper::acquired::Frame>(&result);
      got += frame && frame->new_image;
      (void)source->release_frame();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ours, ffmpeg;
  const bool measured = bench::take_turns(
      RUNS,
      [&] {
        // Our grab watches the screen only during its own runs, so that ffmpeg's runs see a server without it.
        auto size = source->duplicate(outputs->front());
        if (!size || size->width != 1920 || size->height != 1080) {
          f.error = "no 1920x1080 duplication";
          return false;
        }
        (void)grab_frames(10);
        ours.push_back(grab_frames(FRAMES) / FRAMES);
        source->end_duplication();
        return true;
      },
      [&] {
        const double seconds = ffmpeg_seconds(display.name, FRAMES);
        if (seconds < 0) f.error = "ffmpeg failed";
        ffmpeg.push_back(seconds / FRAMES);
        return seconds >= 0;
      });
  if (!measured) return f;
  f.ours = bench::median(ours);
  f.ffmpeg = bench::median(ffmpeg);
  return f;
}

void report(benchmark::State& state, double per_frame) {
  if (bench::report_measured(state, bench::measured_once<measure>().error, per_frame)) {
    state.counters["ms_per_frame"] = per_frame * 1000;
  }
}

void ours(benchmark::State& state) { report(state, bench::measured_once<measure>().ours); }
void ffmpeg_x11grab(benchmark::State& state) { report(state, bench::measured_once<measure>().ffmpeg); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("grab_1920x1080/vantreska", ours)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("grab_1920x1080/ffmpeg_x11grab", ffmpeg_x11grab)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return bench::run_with_ratios(argc, argv);
}
