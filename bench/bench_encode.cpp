// H.264 encoding of 120 frames of 1920×1080 at 4000 kbps with 1, 2 and 4 threads through encode_frame
// (conversion included), against libx264 called directly in this process with the same settings and thread
// count on the same pictures already in NV12 (`x264_direct`, the encoder's own speed: the fair anchor), and
// against the ffmpeg program on those NV12 pictures with the same thread count (`ffmpeg`, whose time also
// holds its process start, codec open and file reading, which ours does not: what a user timing it sees).
// fps, output bitrate and PSNR for each. The first two take turns, seven passes each, and report their
// median passes; for the ffmpeg program run with --benchmark_repetitions for medians.
#include <stdint.h>  // x264.h needs it first
#include <stdlib.h>
#include <unistd.h>
#include <x264.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "encode/x264_api.hpp"
#include "media/h264_encoder.hpp"
#include "media/nv12.hpp"
#include "ratio_report.hpp"
#include "testing/temp_dir.hpp"
#include "turns.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;
constexpr int FRAMES = 120;
constexpr int FPS = 30;
constexpr std::uint32_t KBPS = 4000;

// Inputs live in a private temporary folder, removed at the end.
using Scratch = vtest::TempDir;

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::vector<Bytes> testsrc2(const Scratch& s) {
  const fs::path raw = s / "testsrc2.bgra";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                          std::to_string(FRAMES) + " -pix_fmt bgra -f rawvideo '" + raw.string() + "'";
  std::vector<Bytes> frames;
  if (std::system(cmd.c_str()) != 0) return frames;
  std::ifstream in(raw, std::ios::binary);
  for (int i = 0; i < FRAMES; ++i) {
    Bytes f(std::size_t{W} * H * 4);
    if (!in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(f.size()))) break;
    frames.push_back(std::move(f));
  }
  fs::remove(raw);
  return frames;
}

// A desktop: flat panels, lines of glyph-like marks, a window that moves and a region that scrolls.
std::vector<Bytes> desktop() {
  std::vector<Bytes> frames;
  Bytes base(std::size_t{W} * H * 4);
  std::mt19937 gen(5);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = &base[(std::size_t{y} * W + x) * 4];
      const bool bar = y >= H - 40;
      const bool text = x > 100 && x < 900 && y > 100 && y < 1000 && y % 18 < 12 && (gen() % 3 == 0);
      const std::uint8_t v = bar ? 40 : text ? 20 : 230;
      p[0] = v;
      p[1] = v;
      p[2] = static_cast<std::uint8_t>(bar ? 60 : v);
      p[3] = 0xFF;
    }
  }
  for (int i = 0; i < FRAMES; ++i) {
    Bytes f = base;
    // The text region scrolls by two rows a frame.
    for (std::uint32_t y = 100; y < 1000; ++y) {
      const std::uint32_t from = 100 + (y - 100 + 2 * static_cast<std::uint32_t>(i)) % 900;
      std::copy_n(&base[(std::size_t{from} * W + 100) * 4], 800 * 4, &f[(std::size_t{y} * W + 100) * 4]);
    }
    const std::uint32_t wx = 1000 + static_cast<std::uint32_t>(i * 6) % 700;
    for (std::uint32_t y = 300; y < 700; ++y) {
      for (std::uint32_t x = wx; x < wx + 200; ++x) {
        std::uint8_t* p = &f[(std::size_t{y} * W + x) * 4];
        p[0] = static_cast<std::uint8_t>(y < 330 ? 200 : 250);
        p[1] = static_cast<std::uint8_t>(y < 330 ? 120 : 250);
        p[2] = static_cast<std::uint8_t>(y < 330 ? 30 : 250);
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// The NV12 the encoder sees, as the anchor's input and the reference of both PSNR figures.
bool write_nv12(const std::vector<Bytes>& frames, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  Bytes nv12(media::nv12_size(W, H));
  for (const auto& f : frames) {
    if (!media::bgra_to_nv12_into(f, W, H, 4 * W, W, H, nv12)) return false;
    out.write(reinterpret_cast<const char*>(nv12.data()), static_cast<std::streamsize>(nv12.size()));
  }
  return static_cast<bool>(out);
}

double psnr(const fs::path& reference, const fs::path& stream) {
  const std::string out =
      run_capture("ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i '" +
                  reference.string() + "' -r 30 -i '" + stream.string() + "' -lavfi '[1:v][0:v]psnr' -f null - 2>&1");
  const auto at = out.rfind("average:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

double kbps_of(std::uintmax_t bytes) { return static_cast<double>(bytes) * 8 / (FRAMES / double{FPS}) / 1000; }

enum class Source { Testsrc2, Desktop };

std::vector<Bytes> frames_of(Source source, const Scratch& s) {
  return source == Source::Testsrc2 ? testsrc2(s) : desktop();
}

// One pass over the frames through encode_frame (conversion included); its wall time, or none on failure.
std::optional<double> ours_pass(const std::vector<Bytes>& frames, std::uint32_t threads, const fs::path& stream,
                                std::uintmax_t& bytes, std::string& error) {
  // The software encoder, whose threads the row names, on any machine: no render nodes to look in.
  static const Scratch no_render_nodes{"vantreska-bench"};
  auto encoder =
      media::new_h264_encoder({W, H, KBPS, FPS}, {.software_threads = threads, .render_nodes = no_render_nodes.path()});
  if (!encoder) {
    error = encoder.error().display();
    return std::nullopt;
  }
  std::ofstream out(stream, std::ios::binary);
  bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < FRAMES; ++i) {
    auto got = media::encode_frame(*encoder, {W, H, 4 * W, media::PixelFormat::Bgra, frames[i]}, i == 0);
    if (!got) {
      error = got.error().display();
      return std::nullopt;
    }
    for (const auto& f : *got) {
      out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
      bytes += f.data.size();
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// libx264 through the same entry points and settings as the software backend, fed the NV12 that write_nv12
// made; only the encoder calls are timed.
std::optional<double> direct_pass(const media::X264Api& api, std::vector<Bytes>& nv12, std::uint32_t threads,
                                  const fs::path& stream, std::uintmax_t& bytes, std::string& error) {
  auto encoder = media::open_x264_encoder(api, {W, H, KBPS, FPS}, threads);
  if (!encoder) {
    error = encoder.error().display();
    return std::nullopt;
  }
  std::ofstream out(stream, std::ios::binary);
  bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < FRAMES; ++i) {
    x264_picture_t in;
    x264_picture_t pic_out;
    api.picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = nv12[i].data();
    in.img.plane[1] = nv12[i].data() + std::size_t{W} * H;
    in.img.i_stride[0] = static_cast<int>(W);
    in.img.i_stride[1] = static_cast<int>(W);
    in.i_pts = std::int64_t{i} * (10'000'000 / FPS);
    in.i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = api.encoder_encode(*encoder, &nals, &count, &in, &pic_out);
    if (size < 0) {
      error = "x264_encoder_encode";
      api.encoder_close(*encoder);
      return std::nullopt;
    }
    if (size > 0) {
      out.write(reinterpret_cast<const char*>(nals[0].p_payload), size);
      bytes += static_cast<std::uintmax_t>(size);
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  api.encoder_close(*encoder);
  return took;
}

// Both sides measured in turns, PASSES passes each, so that both see the same load on a shared machine; each
// side's figure is its median pass.
constexpr int PASSES = 7;

struct Side {
  double seconds = 0;
  double kbps = 0;
  double psnr = 0;
};
struct Pair {
  std::string error;
  Side ours;
  Side direct;
};

Pair measure_pair(Source source, std::uint32_t threads) {
  Pair pair;
  Scratch s{"vantreska-bench"};
  std::vector<Bytes> nv12;
  const std::vector<Bytes> frames = frames_of(source, s);
  if (frames.size() != FRAMES || !write_nv12(frames, s / "ref.nv12")) {
    pair.error = "inputs";
    return pair;
  }
  for (const auto& f : frames) {
    Bytes n(media::nv12_size(W, H));
    if (!media::bgra_to_nv12_into(f, W, H, 4 * W, W, H, n)) pair.error = "inputs";
    nv12.push_back(std::move(n));
  }
  if (!pair.error.empty()) return pair;
  const media::X264Api* api = media::CodecRuntime::process().software();
  if (api == nullptr) {
    pair.error = "no libx264";
    return pair;
  }
  const fs::path ours_stream = s / "ours.h264";
  const fs::path direct_stream = s / "x264.h264";
  std::vector<double> ours_times;
  std::vector<double> direct_times;
  std::uintmax_t ours_bytes = 0;
  std::uintmax_t direct_bytes = 0;
  const bool measured = bench::take_turns(
      PASSES,
      [&] {
        const auto t = ours_pass(frames, threads, ours_stream, ours_bytes, pair.error);
        if (t) ours_times.push_back(*t);
        return t.has_value();
      },
      [&] {
        const auto t = direct_pass(*api, nv12, threads, direct_stream, direct_bytes, pair.error);
        if (t) direct_times.push_back(*t);
        return t.has_value();
      });
  if (!measured) return pair;
  pair.ours = {bench::median(ours_times), kbps_of(ours_bytes), psnr(s / "ref.nv12", ours_stream)};
  pair.direct = {bench::median(direct_times), kbps_of(direct_bytes), psnr(s / "ref.nv12", direct_stream)};
  return pair;
}

void report(benchmark::State& state, const Pair& pair, const Side& side) {
  if (!bench::report_measured(state, pair.error, side.seconds)) return;
  state.counters["fps"] = FRAMES / side.seconds;
  state.counters["kbps"] = side.kbps;
  state.counters["psnr"] = side.psnr;
}

void ours(benchmark::State& state, Source source, std::uint32_t threads) {
  const Pair& pair = bench::measured_once<measure_pair>(source, threads);
  report(state, pair, pair.ours);
}

void x264_direct(benchmark::State& state, Source source, std::uint32_t threads) {
  const Pair& pair = bench::measured_once<measure_pair>(source, threads);
  report(state, pair, pair.direct);
}

void ffmpeg_anchor(benchmark::State& state, Source source, std::uint32_t threads) {
  Scratch s{"vantreska-bench"};
  {
    const std::vector<Bytes> frames = frames_of(source, s);
    if (frames.size() != FRAMES || !write_nv12(frames, s / "ref.nv12")) {
      state.SkipWithError("inputs");
      return;
    }
  }
  const fs::path stream = s / "ffmpeg.h264";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i '" +
                          (s / "ref.nv12").string() +
                          "' -c:v libx264 -preset superfast -tune zerolatency -profile:v main -bf 0 -g 1000000 "
                          "-sc_threshold 0 -b:v 4000k -maxrate 4000k -bufsize 4000k -threads " +
                          std::to_string(threads) + " -f h264 '" + stream.string() + "'";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["fps"] = FRAMES / took.count();
  }
  state.counters["kbps"] = kbps_of(fs::file_size(stream));
  state.counters["psnr"] = psnr(s / "ref.nv12", stream);
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, source] :
       {std::pair{"encode_testsrc2", Source::Testsrc2}, {"encode_desktop", Source::Desktop}}) {
    for (const std::uint32_t threads : {1u, 2u, 4u}) {
      const std::string base = std::string(name) + "_t" + std::to_string(threads);
      for (const auto& [impl, fn] :
           {std::pair{"/vantreska", &ours}, {"/x264_direct", &x264_direct}, {"/ffmpeg", &ffmpeg_anchor}}) {
        benchmark::RegisterBenchmark((base + impl).c_str(), fn, source, threads)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return bench::run_with_ratios(argc, argv);
}
