// Glass to glass at 1920×1080, 30 frames a second, software encoder: on an Xvfb of the benchmark's own, a client
// paints the whole screen a new colour and takes the time after XSync; a watching viewer (through the stand-in
// relay, the host's bridge and the agent, with the real helper behind it) decodes and takes the time when that
// colour first shows. Against ffmpeg's x11grab with libx264 at the same settings writing H.264 to a pipe that
// the same detector decodes, each picture stamped when its last bytes arrive, as ours is. Also the CPU seconds
// per second of each whole pipeline under a 30 fps animation and on a still screen: ours is the helper (this
// process's own child) and the host's threads (its bridge and agent), the anchor the ffmpeg process.
//
//   build/main/bench/bench_latency [--benchmark_filter=…]     (VANTRESKA_LATENCY_CHANGES=N, default 300)

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attended_host.hpp"
#include "own_display.hpp"
#include "peers/h264_decoder.hpp"
#include "peers/watch.hpp"
#include "ratio_report.hpp"
#include "testing/child.hpp"

// Last: Xlib's macros (CursorShape, None, Status) would clash with the names above.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int W = 1920, H = 1080;
constexpr milliseconds GUARD = 30s;

int changes() {
  const char* n = std::getenv("VANTRESKA_LATENCY_CHANGES");
  return n ? std::max(1, std::atoi(n)) : 300;
}

// Whole-screen colours, each far from the next in every component.
constexpr std::array<unsigned long, 6> PALETTE{0xC03020, 0x20A040, 0x2040C0, 0xE0E040, 0x606060, 0x40C0C0};

peers::Picture::Ycbcr bt709(unsigned long rgb) {
  const double r = double((rgb >> 16) & 0xFF) / 255, g = double((rgb >> 8) & 0xFF) / 255, b = double(rgb & 0xFF) / 255;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return {byte(16 + 219 * y), byte(128 + 224 * (b - y) / 1.8556), byte(128 + 224 * (r - y) / 1.5748)};
}

bool shows(const peers::Picture& p, const peers::Picture::Ycbcr& want) {
  const auto near = [&](std::uint32_t x, std::uint32_t y) {
    const auto got = p.at(x, y);
    return std::abs(got.y - want.y) <= 8 && std::abs(got.cb - want.cb) <= 8 && std::abs(got.cr - want.cr) <= 8;
  };
  return p.width > 0 && near(p.width / 2, p.height / 2) && near(8, 8) && near(p.width - 8, p.height - 8);
}

// A client painting the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) std::abort();
    root_ = DefaultRootWindow(display_);
    gc_ = XCreateGC(display_, root_, 0, nullptr);
  }
  ~Painter() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  // The moment the server has the new picture.
  Clock::time_point fill(unsigned long rgb, int x = 0, int y = 0, unsigned w = W, unsigned h = H) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, root_, gc_, x, y, w, h);
    XSync(display_, False);
    return Clock::now();
  }

 private:
  Display* display_;
  Window root_;
  GC gc_;
};

// Which colour is awaited and when each one was painted and seen.
struct Detector {
  std::mutex mutex;
  std::condition_variable seen_cv;
  int current = -1;
  peers::Picture::Ycbcr want;
  Clock::time_point painted;
  std::vector<double> glass_ms, received_ms, decode_ms;
  bool seen = true;

  void expect(int index, unsigned long rgb, Clock::time_point at) {
    std::lock_guard lock(mutex);
    current = index;
    want = bt709(rgb);
    painted = at;
    seen = false;
  }
  // A picture whose bytes had all arrived at `received` and that was decoded by `decoded`.
  void picture(const peers::Picture& p, Clock::time_point received, Clock::time_point decoded) {
    std::lock_guard lock(mutex);
    if (seen || !shows(p, want)) return;
    seen = true;
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    glass_ms.push_back(ms(decoded - painted));
    received_ms.push_back(ms(received - painted));
    decode_ms.push_back(ms(decoded - received));
    seen_cv.notify_all();
  }
  bool wait_seen(milliseconds limit) {
    std::unique_lock lock(mutex);
    return seen_cv.wait_for(lock, limit, [&] { return seen; });
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * double(v.size())))];
}

// Paints `n` colours, each once the last one was seen (or a second passed), with a random pause after it so
// that changes fall anywhere in the capture's frame interval.
int run_changes(Painter& painter, Detector& detector, int n) {
  std::mt19937 random(7);
  int missed = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned long rgb = PALETTE[std::size_t(i) % PALETTE.size()];
    // The detector knows the colour before the server shows it.
    detector.expect(i, rgb, Clock::now());
    const auto at = painter.fill(rgb);
    {
      std::lock_guard lock(detector.mutex);
      detector.painted = at;
    }
    if (!detector.wait_seen(1s)) ++missed;
    std::this_thread::sleep_for(milliseconds(10 + random() % 34));
  }
  return missed;
}

// A /proc stat file: the name in parentheses and the fields after it (state first).
struct Stat {
  std::string name;
  std::vector<std::string> fields;
};
Stat read_stat(const std::filesystem::path& file) {
  std::ifstream in(file);
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  Stat s{stat.substr(open + 1, close - open - 1), {}};
  std::istringstream fields(stat.substr(close + 1));
  for (std::string field; fields >> field;) s.fields.push_back(field);
  return s;
}

// CPU seconds (user + system) in a stat file: fields 14 and 15, the 12th and 13th after the name.
double cpu_of(const Stat& s) {
  if (s.fields.size() < 13) return 0;
  return (std::stod(s.fields[11]) + std::stod(s.fields[12])) / double(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid) { return cpu_of(read_stat("/proc/" + std::to_string(pid) + "/stat")); }

// CPU seconds so far of each thread of this process named `a` or `b`, by thread id.
std::map<std::string, double> thread_cpu_seconds(std::string_view a, std::string_view b) {
  std::map<std::string, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const Stat s = read_stat(task.path() / "stat");
    if (s.name == a || s.name == b) out[task.path().filename().string()] = cpu_of(s);
  }
  return out;
}

// Whether `pid` descends from this process.
bool is_our_descendant(pid_t pid) {
  const pid_t self = getpid();
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    const Stat s = read_stat("/proc/" + std::to_string(pid) + "/stat");
    if (s.fields.size() < 2) return false;
    pid = std::stoi(s.fields[1]);  // the parent
    if (pid == self) return true;
  }
  return false;
}

// Our helper: the process under this one that runs "helper --pipe" (other programs on the machine may run
// helpers of their own).
pid_t helper_pid() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (line.find(std::string("helper\0--pipe", 13)) == std::string::npos) continue;
    if (is_our_descendant(std::stoi(name))) return std::stoi(name);
  }
  return -1;
}

// CPU seconds used so far by what one side's pictures pass through.
using CpuReader = std::function<double()>;

// Ours: the helper and the host's threads in this process (each thread counted while it lives through the
// span; one that ends meanwhile leaves its share out).
CpuReader ours_cpu(pid_t helper) {
  auto before = std::make_shared<std::map<std::string, double>>(
      thread_cpu_seconds(qx_host::test::AttendedHost::WORKER_THREADS, qx_host::test::AttendedHost::JOB_THREADS));
  auto total = std::make_shared<double>(0);
  return [helper, before, total] {
    const auto now =
        thread_cpu_seconds(qx_host::test::AttendedHost::WORKER_THREADS, qx_host::test::AttendedHost::JOB_THREADS);
    for (const auto& [tid, seconds] : now) {
      const auto was = before->find(tid);
      *total += seconds - (was == before->end() ? 0 : was->second);
    }
    *before = now;
    return cpu_seconds(helper) + *total;
  };
}

// CPU seconds per second read by `cpu` over `span`, with `paint` run every 33 ms meanwhile (none: a still
// screen).
template <class Paint>
double cpu_per_second(const CpuReader& cpu, milliseconds span, Paint paint) {
  const double before = cpu();
  const auto start = Clock::now();
  for (int step = 0; Clock::now() - start < span; ++step) {
    paint(step);
    std::this_thread::sleep_until(start + step * 33333us);
  }
  return (cpu() - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A box moving across a grey screen, one step per call.
auto moving_box(Painter& painter) {
  return [&painter](int step) {
    painter.fill(0x808080);
    painter.fill(0xD04040, (step * 24) % (W - 480), (step * 12) % (H - 270), 480, 270);
  };
}

struct Figures {
  int missed = 0;
  double cpu_animated = 0;
  double cpu_still = 0;
};

// Once pictures flow: the colour changes, then the CPU that `cpu` reads under the animation and on the still
// screen. Nothing when no picture came.
template <class Cpu>
std::optional<Figures> measure(Painter& painter, Detector& detector, const std::atomic<bool>& streaming, Cpu cpu) {
  const auto until = Clock::now() + GUARD;
  while (!streaming && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!streaming) return std::nullopt;
  Figures f;
  f.missed = run_changes(painter, detector, changes());
  const CpuReader measured = cpu();
  f.cpu_animated = cpu_per_second(measured, 5s, moving_box(painter));
  f.cpu_still = cpu_per_second(measured, 5s, [](int) {});
  return f;
}

void report(benchmark::State& state, const Detector& d, const Figures& f) {
  state.SetIterationTime(percentile(d.glass_ms, 50) / 1000);
  state.counters["p50_ms"] = percentile(d.glass_ms, 50);
  state.counters["p95_ms"] = percentile(d.glass_ms, 95);
  state.counters["p99_ms"] = percentile(d.glass_ms, 99);
  state.counters["received_p50_ms"] = percentile(d.received_ms, 50);
  state.counters["received_p95_ms"] = percentile(d.received_ms, 95);
  state.counters["decode_p50_ms"] = percentile(d.decode_ms, 50);
  state.counters["changes_seen"] = double(d.glass_ms.size());
  state.counters["missed"] = f.missed;
  state.counters["cpu_animated_s_per_s"] = f.cpu_animated;
  state.counters["cpu_still_s_per_s"] = f.cpu_still;
}

void ours(benchmark::State& state) {
  for (auto _ : state) {
    bench::OwnDisplay display;
    Painter painter(display.name);
    painter.fill(0x000000);
    qx_host::test::AttendedHost host(VANTRESKA_EXE);
    auto request = peers::ViewerRequest::connect(peers::RelayAccess{host.relay().address(), host.relay().fingerprint()},
                                                 peers::target::Number{host.number(GUARD)}, "bench");
    if (!request || !host.consent(GUARD)) return state.SkipWithError("no viewer request");
    auto bridged = request->wait_for<peers::event::Bridged>(GUARD);
    if (!bridged) return state.SkipWithError("no bridge");
    auto agent = peers::AgentSession::open(bridged->bridge, "bench");
    if (!agent) return state.SkipWithError(agent.error().text.c_str());

    Detector detector;
    std::atomic<bool> streaming{false};
    peers::WatchOptions options{.duration = 600s};
    // The watch decodes each frame as it arrives and hands the picture on at once.
    options.on_picture = [&](const peers::Picture& p, Clock::time_point received) {
      streaming = true;
      detector.picture(p, received, Clock::now());
    };
    std::thread viewer([&] {
      // Watches until the measurement ends; the session is ended under it then.
      (void)peers::watch_screen(*agent, options);
    });
    const auto figures = measure(painter, detector, streaming, [] { return ours_cpu(helper_pid()); });
    agent->shutdown_send();
    request->leave();
    (void)agent->wait_closed(GUARD);
    viewer.join();  // its watch ends with the session it reads
    if (!figures) return state.SkipWithError("no picture from the helper");
    report(state, detector, *figures);
  }
}

// ffmpeg grabbing the display with x11grab and encoding with libx264 as our encoder does, its H.264 on a pipe.
struct FfmpegPipe {
  pid_t pid = -1;
  int out = -1;
  explicit FfmpegPipe(const std::string& display) {
    // The same conversion as ours (BT.709, limited range, 4:2:0) and the same encoder settings; an access unit
    // delimiter before each picture lets the reader split the stream.
    std::istringstream command(
        "ffmpeg -nostdin -v error -f x11grab -draw_mouse 0 -framerate 30 -video_size 1920x1080 -i " + display +
        " -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -colorspace bt709 -c:v libx264"
        " -preset superfast -tune zerolatency -profile:v main -bf 0 -g 1000000 -sc_threshold 0 -b:v 4000k"
        " -maxrate 4000k -bufsize 4000k -threads 2 -x264-params aud=1 -flush_packets 1 -f h264 -");
    std::vector<std::string> args;
    for (std::string word; command >> word;) args.push_back(word);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
  }
  ~FfmpegPipe() {
    close(out);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Access units begin with an access unit delimiter (NAL type 9).
std::vector<std::span<const std::uint8_t>> access_units(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 9) {
      starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<std::span<const std::uint8_t>> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    units.emplace_back(bytes.data() + starts[k], end - starts[k]);
  }
  return units;
}

// Reads the pipe until it ends: a burst of bytes followed by 2 ms of quiet is whole access units (ffmpeg
// writes and flushes each packet at once), decoded one by one. The quiet only tells where a unit ends: each
// picture counts from the moment its last bytes arrived, plus its own decoding, as ours does, so the wait for
// the quiet is in neither figure.
void decode_pipe(int fd, Detector& detector, std::atomic<bool>& streaming) {
  auto decoder = peers::H264Decoder::create();
  if (!decoder) return;
  std::vector<std::uint8_t> burst;
  std::vector<std::uint8_t> buf(1 << 16);
  Clock::time_point arrived;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, burst.empty() ? -1 : 2);
    if (ready > 0) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) return;
      arrived = Clock::now();
      burst.insert(burst.end(), buf.begin(), buf.begin() + n);
      continue;
    }
    for (const auto unit : access_units(burst)) {
      const auto decoding = Clock::now();
      auto picture = decoder->decode(unit);
      if (picture && *picture) {
        streaming = true;
        detector.picture(**picture, arrived, arrived + (Clock::now() - decoding));
      }
    }
    burst.clear();
  }
}

void ffmpeg_x11grab(benchmark::State& state) {
  for (auto _ : state) {
    bench::OwnDisplay display;
    Painter painter(display.name);
    painter.fill(0x000000);
    Detector detector;
    std::atomic<bool> streaming{false};
    std::optional<FfmpegPipe> ffmpeg(std::in_place, display.name);
    std::thread reader(decode_pipe, ffmpeg->out, std::ref(detector), std::ref(streaming));
    const auto figures = measure(painter, detector, streaming,
                                 [&] { return CpuReader([pid = ffmpeg->pid] { return cpu_seconds(pid); }); });
    kill(ffmpeg->pid, SIGTERM);
    reader.join();
    ffmpeg.reset();
    if (!figures) return state.SkipWithError("no picture from ffmpeg");
    report(state, detector, *figures);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("glass_to_glass_1080p30/vantreska", ours)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("glass_to_glass_1080p30/ffmpeg_x11grab_libx264", ffmpeg_x11grab)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return bench::run_with_ratios(argc, argv);
}
