// The software encoder for real: libx264 loaded at run time, checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <stdint.h>  // x264.h needs it first
#include <x264.h>

#include <barrier>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encode/encoder_settings.hpp"
#include "encode/x264_api.hpp"
#include "media/h264_encoder.hpp"
#include "media/texts.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture that changes every frame: a gradient, a moving box and some noise.
Bytes picture(std::uint32_t w, std::uint32_t h, int n, std::uint32_t noise = 16) {
  Bytes img(std::size_t{w} * h * 4);
  std::mt19937 gen(static_cast<std::uint32_t>(n));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img[(std::size_t{y} * w + x) * 4];
      const bool box = (x + 400 - static_cast<std::uint32_t>(n * 7) % 400) % 400 < 60 && y % 200 < 80;
      const auto jitter = static_cast<std::uint8_t>(noise == 0 ? 0 : gen() % noise);
      p[0] = static_cast<std::uint8_t>(box ? 30 : (x * 255 / w) + jitter);
      p[1] = static_cast<std::uint8_t>(box ? 200 : (y * 255 / h) + jitter);
      p[2] = static_cast<std::uint8_t>(box ? 240 : ((x + y + n) & 0xFF));
      p[3] = 0xFF;
    }
  }
  return img;
}

FrameView view(const Bytes& img, std::uint32_t w, std::uint32_t h) { return {w, h, 4 * w, PixelFormat::Bgra, img}; }

void write(const std::filesystem::path& path, const std::vector<EncodedFrame>& frames) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
}

std::string probe(const std::filesystem::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file.string());
  const auto r = vtest::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// ffmpeg decodes the file with nothing to say.
void expect_clean_decode(const std::filesystem::path& file) {
  const auto r = vtest::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "") << file;
}

std::vector<std::uint8_t> types_of(const EncodedFrame& f) { return nal_types(f.data, split_nal_units(f.data)); }

// The software encoder on any machine: hardware encoders are looked for in an empty folder.
EncoderOptions software_only(std::uint32_t threads = 0) {
  static const vtest::TempDir no_render_nodes;
  return {.software_threads = threads, .render_nodes = no_render_nodes.path()};
}

TEST(CodecRuntime, MissingLibraryIsReported) {
  const CodecRuntime runtime("libdoesnotexist.so");
  EXPECT_FALSE(runtime.available());
  EXPECT_FALSE(runtime.available());
  EXPECT_EQ(runtime.load_attempts(), 1);  // never retried
  const auto e = new_h264_encoder({640, 480, 1000, 30}, {.runtime = &runtime});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), MediaError::no_media_foundation());
  EXPECT_EQ(e.error().display(), "Media Foundation 없음");
  EXPECT_EQ(start_media_foundation(runtime).error(), MediaError::no_media_foundation());
}

TEST(CodecRuntime, LibraryWithoutTheEntryPointsIsAbsent) {
  const CodecRuntime runtime("libz.so.1");
  EXPECT_FALSE(runtime.available());
}

TEST(CodecRuntime, LoadsOnceWhenThreadsRace) {
  const CodecRuntime runtime;
  std::barrier start(2);
  const X264Api* seen[2] = {nullptr, nullptr};
  std::thread a([&] {
    start.arrive_and_wait();
    seen[0] = runtime.software();
  });
  std::thread b([&] {
    start.arrive_and_wait();
    seen[1] = runtime.software();
  });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(runtime.load_attempts(), 1);
  EXPECT_TRUE(start_media_foundation(runtime));
}

TEST(EncoderSettings, Record) {
  EncoderSettings expected;
  expected.width = 1920;
  expected.height = 1080;
  expected.bitrate = 3'000'000;
  expected.fps_num = 30;
  EXPECT_EQ(encoder_settings({1920, 1080, 3000, 30}), expected);
  EXPECT_TRUE(expected.low_latency);
  EXPECT_EQ(expected.b_frames, 0u);
  EXPECT_EQ(expected.gop, 0x7FFFFFFFu);
  EXPECT_EQ(expected.profile, 77u);
  EXPECT_EQ(expected.fps_den, 1u);
  EXPECT_EQ(expected.sar_num, 1u);
  EXPECT_EQ(expected.sar_den, 1u);
  EXPECT_TRUE(expected.progressive);
  EXPECT_EQ(encoder_settings({2, 2, 4'294'968, 1}).bitrate, 4'294'967'295u);
}

TEST(EncoderSettings, SizeRules) {
  const std::pair<std::size_t, std::size_t> buffers[] = {{0, 65536}, {1000, 65536}, {65536, 65536}, {200000, 200000}};
  for (const auto& [in, out] : buffers) EXPECT_EQ(output_buffer_size(in), out) << in;
  EXPECT_TRUE(check_sample_size((std::uint64_t{1} << 32) - 1));
  EXPECT_EQ(check_sample_size(std::uint64_t{1} << 32).error(), MediaError::invalid(texts::SAMPLE_TOO_LARGE));
  EXPECT_EQ(check_sample_size(std::uint64_t{1} << 32).error().display(), "잘못된 입력: 샘플이 너무 큼");
}

TEST(SoftwareEncoder, StreamAsProbed) {
  vtest::TempDir dir;
  auto e = new_h264_encoder({320, 240, 800, 30}, software_only());
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->description(), "software (하드웨어 실패: H.264 인코더 없음: 하드웨어 H.264 인코더 MFT 없음)");
  const std::vector<int> forced = {0, 10, 25};
  std::vector<EncodedFrame> frames;
  for (int i = 0; i < 40; ++i) {
    const Bytes img = picture(320, 240, i);
    const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
    auto out = encode_frame(*e, view(img, 320, 240), force);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 1u) << i;
    EXPECT_EQ(out->front().keyframe, force) << i;
    if (force) {
      const auto t = types_of(out->front());
      EXPECT_NE(std::find(t.begin(), t.end(), NAL_SPS), t.end()) << i;
      EXPECT_NE(std::find(t.begin(), t.end(), NAL_PPS), t.end()) << i;
    }
    frames.push_back(std::move(out->front()));
  }
  EXPECT_EQ(poll_encoded_frames(*e).value(), std::vector<EncodedFrame>{});
  const auto file = dir / "out.h264";
  write(file, frames);

  const std::string streams = probe(file, {"-show_streams"});
  for (const char* line :
       {"codec_name=h264", "profile=Main", "width=320", "height=240", "has_b_frames=0", "r_frame_rate=30/1",
        "field_order=progressive", "color_space=bt709", "color_range=tv", "sample_aspect_ratio=1:1"}) {
    EXPECT_NE(streams.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << streams;
  }
  const std::string shown = probe(file, {"-show_frames", "-show_entries", "frame=key_frame,pict_type", "-of", "csv"});
  std::istringstream lines(shown);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("frame,")) continue;
    line = line.substr(0, std::string("frame,0,P").size());  // past it: side data such as the encoder's SEI
    const bool force = std::find(forced.begin(), forced.end(), n) != forced.end();
    EXPECT_EQ(line, force ? "frame,1,I" : "frame,0,P") << n;
    ++n;
  }
  EXPECT_EQ(n, 40);
  expect_clean_decode(file);
}

TEST(SoftwareEncoder, InputOfAnotherSizeIsScaled) {
  vtest::TempDir dir;
  auto e = new_h264_encoder({320, 180, 500, 30}, software_only());
  ASSERT_TRUE(e);
  std::vector<EncodedFrame> frames;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t w = i < 2 ? 640 : 200;
    const std::uint32_t h = i < 2 ? 360 : 100;
    const Bytes img = picture(w, h, i);
    auto out = encode_frame(*e, view(img, w, h), i == 0);
    ASSERT_TRUE(out) << out.error().display();
    frames.insert(frames.end(), out->begin(), out->end());
  }
  write(dir / "scaled.h264", frames);
  const std::string streams = probe(dir / "scaled.h264", {"-show_streams"});
  EXPECT_NE(streams.find("width=320\n"), std::string::npos);
  EXPECT_NE(streams.find("height=180\n"), std::string::npos);
}

TEST(SoftwareEncoder, RefusesWhatIsNotBgra) {
  auto e = new_h264_encoder({64, 64, 500, 30}, software_only());
  ASSERT_TRUE(e);
  const Bytes img = picture(64, 64, 0);
  FrameView v = view(img, 64, 64);
  v.format = PixelFormat::Nv12;
  EXPECT_EQ(encode_frame(*e, v, true).error().display(), "잘못된 입력: 인코더 입력은 BGRA 텍스처");
  v.format = PixelFormat::Bgra;
  v.bytes = v.bytes.first(100);
  EXPECT_EQ(encode_frame(*e, v, true).error(), MediaError::invalid(texts::INPUT_MISMATCH));
  EXPECT_TRUE(encode_frame(*e, view(img, 64, 64), true));
}

TEST(SoftwareEncoder, BitrateFollowsARateChange) {
  auto e = new_h264_encoder({320, 240, 1200, 30}, software_only(2));
  ASSERT_TRUE(e);
  const auto window_kbps = [&](int first, int count) {
    std::uint64_t bytes = 0;
    for (int i = first; i < first + count; ++i) {
      const Bytes img = picture(320, 240, i, 96);
      auto out = encode_frame(*e, view(img, 320, 240), i == 0);
      EXPECT_TRUE(out);
      for (const auto& f : *out) bytes += f.data.size();
    }
    return static_cast<double>(bytes) * 8 * 30 / count / 1000;
  };
  (void)window_kbps(0, 60);
  const double before = window_kbps(60, 60);
  set_encoder_rate(*e, 0, 300);
  (void)window_kbps(120, 30);
  const double after = window_kbps(150, 90);
  EXPECT_GT(before, 900);
  EXPECT_LT(before, 1400);
  EXPECT_GT(after, 300 * 0.7);
  EXPECT_LT(after, 300 * 1.2);
}

// Halving the frame rate must not halve the bitrate: each frame gets twice the bits.
TEST(SoftwareEncoder, BitrateHoldsAcrossAFrameRateChange) {
  auto e = new_h264_encoder({320, 240, 600, 30}, software_only(2));
  ASSERT_TRUE(e);
  int n = 0;
  const auto bytes_per_frame = [&](int count) {
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i, ++n) {
      const Bytes img = picture(320, 240, n, 96);
      auto out = encode_frame(*e, view(img, 320, 240), n == 0);
      EXPECT_TRUE(out);
      for (const auto& f : *out) bytes += f.data.size();
    }
    return static_cast<double>(bytes) / count;
  };
  (void)bytes_per_frame(60);
  const double at_30 = bytes_per_frame(60);
  set_encoder_rate(*e, 15, 0);
  (void)bytes_per_frame(30);
  const double at_15 = bytes_per_frame(60);
  EXPECT_GT(at_15 / at_30, 1.6);
  EXPECT_LT(at_15 / at_30, 2.4);
}

// The parameter sets come only in the first buffer; normalisation must repeat them so that a viewer who
// joins at any keyframe can decode.
TEST(SoftwareEncoder, HeadersOnlyOnceAreRepeatedAtEveryKeyframe) {
  vtest::TempDir dir;
  const CodecRuntime runtime;
  const X264Api* api = runtime.software();
  ASSERT_NE(api, nullptr);
  x264_param_t p;
  ASSERT_EQ(api->param_default_preset(&p, "superfast", "zerolatency"), 0);
  p.i_width = 160;
  p.i_height = 128;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.b_repeat_headers = 0;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  ASSERT_EQ(api->param_apply_profile(&p, "main"), 0);
  x264_t* enc = api->encoder_open(&p);
  ASSERT_NE(enc, nullptr);

  H264OutputState state;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int header_bytes = api->encoder_headers(enc, &nals, &count);
  ASSERT_GT(header_bytes, 0);
  const auto headers = normalize_h264_output(state, std::span<const std::uint8_t>(nals[0].p_payload, header_bytes));
  ASSERT_TRUE(headers);
  EXPECT_FALSE(headers->keyframe);
  EXPECT_FALSE(state.parameter_sets.empty());

  std::vector<EncodedFrame> frames;
  std::vector<std::size_t> keyframes;
  for (int i = 0; i < 30; ++i) {
    const Bytes img = picture(160, 128, i);
    Bytes nv12 = bgra_to_nv12(img, 160, 128, 640, 160, 128);
    x264_picture_t in;
    x264_picture_t out;
    api->picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = nv12.data();
    in.img.plane[1] = nv12.data() + 160 * 128;
    in.img.i_stride[0] = 160;
    in.img.i_stride[1] = 160;
    in.i_pts = i;
    in.i_type = i % 10 == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    const int size = api->encoder_encode(enc, &nals, &count, &in, &out);
    ASSERT_GT(size, 0);
    const std::span<const std::uint8_t> raw(nals[0].p_payload, size);
    // The encoder itself does not repeat them.
    const auto raw_types = nal_types(raw, split_nal_units(raw));
    EXPECT_EQ(std::find(raw_types.begin(), raw_types.end(), NAL_SPS), raw_types.end());
    auto frame = normalize_h264_output(state, raw);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->keyframe, i % 10 == 0);
    if (frame->keyframe) keyframes.push_back(frames.size());
    frames.push_back(std::move(*frame));
  }
  api->encoder_close(enc);
  ASSERT_EQ(keyframes.size(), 3u);
  for (std::size_t k : keyframes) {
    const auto file = dir / ("cut" + std::to_string(k) + ".h264");
    write(file, std::vector<EncodedFrame>(frames.begin() + static_cast<std::ptrdiff_t>(k), frames.end()));
    expect_clean_decode(file);
  }
}

constexpr const char* TO_LENGTH_PREFIXED = R"(
import re, sys
# Each argument names a file with one Annex B buffer; writes <file>.avcc (4-byte lengths) and <file>.annexb
# (every start code 4 bytes), both cut on 00 00 01 with one optional leading zero.
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, s in enumerate(starts):
        end = len(data) if i + 1 == len(starts) else starts[i + 1]
        if i + 1 < len(starts) and data[end - 1] == 0: end -= 1
        unit = data[s + 3:end]
        if unit: units.append(unit)
    open(path + ".avcc", "wb").write(b"".join(len(u).to_bytes(4, "big") + u for u in units))
    open(path + ".annexb", "wb").write(b"".join(b"\x00\x00\x00\x01" + u for u in units))
)";

TEST(SoftwareEncoder, LengthPrefixedStreamNormalisesBack) {
  vtest::TempDir dir;
  auto e = new_h264_encoder({320, 240, 800, 30}, software_only(2));
  ASSERT_TRUE(e);
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    const Bytes img = picture(320, 240, i);
    auto out = encode_frame(*e, view(img, 320, 240), i % 5 == 0);
    ASSERT_TRUE(out);
    for (const auto& f : *out) {
      files.push_back((dir / ("f" + std::to_string(files.size()))).string());
      vtest::write_file(files.back(), std::string(f.data.begin(), f.data.end()));
    }
  }
  const auto r = vtest::run_python(TO_LENGTH_PREFIXED, files);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  H264OutputState state;
  for (const auto& f : files) {
    const std::string avcc = vtest::read_file(f + ".avcc");
    const std::string annexb = vtest::read_file(f + ".annexb");
    auto frame =
        normalize_h264_output(state, std::span(reinterpret_cast<const std::uint8_t*>(avcc.data()), avcc.size()));
    ASSERT_TRUE(frame) << f;
    EXPECT_EQ(std::string(frame->data.begin(), frame->data.end()), annexb) << f;
  }
  EXPECT_EQ(state.framing, Framing::LengthPrefixed);
}

}  // namespace
}  // namespace media
