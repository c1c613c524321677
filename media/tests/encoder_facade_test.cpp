#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "encode/backends.hpp"
#include "media/texts.hpp"
#include "testing/fake_clock.hpp"

namespace media {
namespace {

using Frames = std::vector<EncodedFrame>;

struct Call {
  std::string backend;  // "hw:<name>" or "sw"
  bool force = false;
  std::uint64_t time = 0;
  std::uint64_t duration = 0;
};

// Everything the fakes see, in order.
struct Log {
  std::vector<Call> calls;
  std::vector<std::uint32_t> bitrates;
  int hardware_made = 0;
  int drains = 0;
};

class FakeHardware final : public HardwareBackend {
 public:
  FakeHardware(Log& log, std::string name, std::deque<MediaResult<Frames>> script, std::optional<std::uint32_t> read)
      : log_(log), name_(std::move(name)), script_(std::move(script)), read_(read) {}
  MediaResult<Frames> encode(const FrameView&, bool force, std::uint64_t time, std::uint64_t duration) override {
    log_.calls.push_back({"hw:" + name_, force, time, duration});
    if (script_.empty()) return Frames{{{0x65}, force}};
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  MediaResult<Frames> poll() override { return Frames{{{0x41, 0x01}, false}}; }
  MediaResult<Frames> drain() override {
    ++log_.drains;
    return Frames{{{0xDD}, false}};
  }
  void set_bitrate(std::uint32_t bps) override { log_.bitrates.push_back(bps); }
  std::optional<std::uint32_t> read_bitrate() override { return read_; }

 private:
  Log& log_;
  std::string name_;
  std::deque<MediaResult<Frames>> script_;
  std::optional<std::uint32_t> read_;
};

class FakeSoftware final : public SoftwareBackend {
 public:
  explicit FakeSoftware(Log& log) : log_(log) {}
  MediaResult<Frames> encode(const FrameView&, bool force, std::uint64_t time, std::uint64_t duration) override {
    log_.calls.push_back({"sw", force, time, duration});
    return Frames{{{0x65, 0x01}, force}};
  }
  void set_rate(std::uint8_t, std::uint32_t bps) override { log_.bitrates.push_back(bps); }

 private:
  Log& log_;
};

class FakeFactory final : public BackendFactory {
 public:
  explicit FakeFactory(Log& log) : log_(log) {}
  bool runtime = true;
  // Each creation takes the next result: an error, or a name and a script for the new backend.
  std::deque<MediaResult<std::string>> hardware;
  std::deque<std::deque<MediaResult<Frames>>> scripts;
  std::optional<std::uint32_t> read_back;
  std::optional<MediaError> software_error;

  bool runtime_present() override { return runtime; }
  MediaResult<HardwareCreation> create_hardware(const EncoderConfig&) override {
    ++log_.hardware_made;
    if (hardware.empty()) return media_fail(MediaError::no_encoder(texts::NO_HARDWARE_ENCODER));
    auto next = hardware.front();
    hardware.pop_front();
    if (!next) return media_fail(next.error());
    std::deque<MediaResult<Frames>> script;
    if (!scripts.empty()) {
      script = scripts.front();
      scripts.pop_front();
    }
    return HardwareCreation{std::make_unique<FakeHardware>(log_, *next, script, read_back), *next};
  }
  MediaResult<std::unique_ptr<SoftwareBackend>> create_software(const EncoderConfig&) override {
    if (software_error) return media_fail(*software_error);
    return std::unique_ptr<SoftwareBackend>(std::make_unique<FakeSoftware>(log_));
  }

 private:
  Log& log_;
};

const std::uint8_t PIXELS[16] = {};
const FrameView FRAME{2, 2, 8, PixelFormat::Bgra, PIXELS};
const EncoderConfig CONFIG{1920, 1080, 3000, 30};

struct Fixture {
  Log log;
  vtest::FakeClock clock;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>(log);
  MediaResult<H264Encoder> make(const EncoderConfig& c = CONFIG) { return new_h264_encoder_with(factory, clock, c); }
};

TEST(EncoderFacade, Validation) {
  struct Case {
    EncoderConfig config;
    bool runtime;
    std::optional<MediaError> error;
  };
  const MediaError size = MediaError::invalid(texts::SIZE_NOT_EVEN);
  const MediaError rate = MediaError::invalid(texts::RATE_ZERO);
  const std::vector<Case> table = {
      {{1921, 1080, 3000, 0}, true, size},  // the size is checked before the rate
      {{1920, 1080, 3000, 0}, true, rate},
      {{1920, 1080, 0, 30}, true, rate},
      {{0, 1080, 3000, 30}, true, size},
      {{1920, 1, 3000, 30}, true, size},
      {{2, 2, 1, 1}, true, std::nullopt},
      {{1920, 1081, 3000, 30}, false, size},
      {{1920, 1080, 3000, 30}, false, MediaError::no_media_foundation()},
  };
  for (const auto& c : table) {
    Fixture f;
    f.factory->runtime = c.runtime;
    auto made = f.make(c.config);
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), *c.error);
    } else {
      EXPECT_TRUE(made);
    }
  }
  EXPECT_EQ(size.display(), "잘못된 입력: 인코딩 크기는 2 이상의 짝수");
  EXPECT_EQ(rate.display(), "잘못된 입력: fps·kbps는 0보다 커야 함");
}

TEST(EncoderFacade, Creation) {
  {
    Fixture f;
    f.factory->hardware.push_back(std::string("Intel Quick Sync"));
    auto e = f.make();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "hardware: Intel Quick Sync");
    EXPECT_TRUE(e->is_hardware());
  }
  {
    Fixture f;
    auto e = f.make();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "software (하드웨어 실패: H.264 인코더 없음: 하드웨어 H.264 인코더 MFT 없음)");
    EXPECT_FALSE(e->is_hardware());
  }
  {
    Fixture f;
    f.factory->software_error = MediaError::os(0x80004005, "x264_encoder_open");
    EXPECT_EQ(f.make().error().display(),
              "H.264 인코더 없음: 하드웨어: H.264 인코더 없음: 하드웨어 H.264 인코더 MFT 없음; 소프트웨어: "
              "x264_encoder_open (0x80004005)");
  }
  {
    Fixture f;
    f.factory->software_error = MediaError::no_media_foundation();
    EXPECT_EQ(f.make().error(), MediaError::no_media_foundation());
  }
}

TEST(EncoderFacade, FallbackOnlyInTheFirstThreeCalls) {
  struct Case {
    int failing_call;
    MediaError error;
    bool falls_back;
  };
  const MediaError os = MediaError::os(0x887A0005, "device removed");
  const MediaError invalid = MediaError::invalid(texts::INPUT_NOT_BGRA);
  const std::vector<Case> table = {{1, os, true},
                                   {2, os, true},
                                   {3, os, true},
                                   {4, os, false},
                                   {1, invalid, false},
                                   {3, invalid, false},
                                   {2, MediaError::no_encoder("x"), true}};
  for (const auto& c : table) {
    Fixture f;
    f.factory->hardware.push_back(std::string("gpu"));
    std::deque<MediaResult<Frames>> script;
    for (int i = 1; i < c.failing_call; ++i) script.push_back(Frames{{{0x41}, false}});
    script.push_back(media_fail(c.error));
    f.factory->scripts.push_back(script);
    auto e = f.make();
    ASSERT_TRUE(e);
    for (int i = 1; i < c.failing_call; ++i) ASSERT_TRUE(encode_frame(*e, FRAME, false));
    const auto r = encode_frame(*e, FRAME, false);
    const std::string label = std::to_string(c.failing_call) + " " + c.error.display();
    if (c.falls_back) {
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(*r, (Frames{{{0x65, 0x01}, true}})) << label;
      EXPECT_EQ(e->description(), "software (하드웨어 실패: " + c.error.display() + ")") << label;
      EXPECT_FALSE(e->is_hardware());
      // The same frame, forced, with the same time.
      ASSERT_EQ(f.log.calls.back().backend, "sw");
      EXPECT_TRUE(f.log.calls.back().force);
      EXPECT_EQ(f.log.calls.back().time, f.log.calls[f.log.calls.size() - 2].time);
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.error) << label;
      EXPECT_EQ(e->description(), "hardware: gpu") << label;
      EXPECT_TRUE(e->is_hardware());
    }
  }
}

TEST(EncoderFacade, FailedFallbackKeepsTheHardware) {
  Fixture f;
  f.factory->hardware.push_back(std::string("gpu"));
  f.factory->scripts.push_back({media_fail(MediaError::os(0x80004005))});
  auto e = f.make();
  ASSERT_TRUE(e);
  f.factory->software_error = MediaError::os(0x8007000E, "x264_encoder_open");
  const auto r = encode_frame(*e, FRAME, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "H.264 인코더 없음: 하드웨어 실패(0x80004005) 뒤 소프트웨어: x264_encoder_open (0x8007000E)");
  EXPECT_EQ(e->description(), "hardware: gpu");
}

TEST(EncoderFacade, ReadBackDecidesTheRebuild) {
  struct Case {
    std::optional<std::uint32_t> read;
    bool rebuild;
  };
  const std::vector<Case> table = {{2'000'000, true}, {2'000'001, false}, {3'000'000, false},   {3'749'999, false},
                                   {3'750'000, true}, {0, true},          {std::nullopt, false}};
  for (const auto& c : table) {
    Fixture f;
    f.factory->hardware.push_back(std::string("gpu"));
    f.factory->read_back = c.read;
    auto e = f.make();
    ASSERT_TRUE(e);
    set_encoder_rate(*e, 0, 3000);
    EXPECT_EQ(e->rebuild_requested(), c.rebuild) << (c.read ? *c.read : -1);
    EXPECT_EQ(f.log.bitrates.back(), 3'000'000u);
  }
}

TEST(EncoderFacade, RateIsKeptAndSaturated) {
  Fixture f;
  auto e = f.make();
  ASSERT_TRUE(e);
  set_encoder_rate(*e, 0, 0);
  EXPECT_EQ(f.log.bitrates.back(), 3'000'000u);
  set_encoder_rate(*e, 60, 5'000'000);  // kbps × 1000 would wrap 32 bits
  EXPECT_EQ(f.log.bitrates.back(), 4'294'967'295u);
  EXPECT_EQ(e->config(), (EncoderConfig{1920, 1080, 5'000'000, 60}));
  EXPECT_FALSE(e->rebuild_requested());
}

TEST(EncoderFacade, RebuildSpacingAndDrainedFramesFirst) {
  Fixture f;
  f.factory->hardware.push_back(std::string("first"));
  f.factory->read_back = 1'000'000;
  auto e = f.make();
  ASSERT_TRUE(e);
  set_encoder_rate(*e, 0, 3000);
  ASSERT_TRUE(e->rebuild_requested());

  // The first attempt fails silently and the old encoder serves.
  auto r = encode_frame(*e, FRAME, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.log.hardware_made, 2);
  EXPECT_EQ(e->description(), "hardware: first");
  EXPECT_TRUE(e->rebuild_requested());

  f.factory->hardware.push_back(std::string("second"));
  f.clock.advance(std::chrono::milliseconds(2900));
  ASSERT_TRUE(encode_frame(*e, FRAME, false));
  EXPECT_EQ(f.log.hardware_made, 2);  // 2.9 s: not yet

  f.clock.advance(std::chrono::milliseconds(100));
  r = encode_frame(*e, FRAME, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.log.hardware_made, 3);
  EXPECT_EQ(f.log.drains, 1);
  EXPECT_EQ(e->description(), "hardware: second");
  EXPECT_FALSE(e->rebuild_requested());
  EXPECT_EQ(*r, (Frames{{{0xDD}, false}, {{0x65}, true}}));  // drained first, then a forced keyframe
  EXPECT_EQ(f.log.calls.back().backend, "hw:second");
  EXPECT_EQ(e->frame_count(), 3u);
}

TEST(EncoderFacade, RebuildCheckOnSoftwareOnlyClears) {
  Fixture f;
  f.factory->hardware.push_back(std::string("gpu"));
  f.factory->read_back = 1;
  f.factory->scripts.push_back({media_fail(MediaError::os(0x80004005))});
  auto e = f.make();
  ASSERT_TRUE(e);
  ASSERT_TRUE(encode_frame(*e, FRAME, false));  // falls back
  ASSERT_FALSE(e->is_hardware());
  EXPECT_EQ(f.log.hardware_made, 1);
  ASSERT_TRUE(encode_frame(*e, FRAME, false));
  EXPECT_EQ(f.log.hardware_made, 1);
}

TEST(EncoderFacade, TimestampsAdvanceByAFixedStep) {
  Fixture f;
  auto e = f.make();
  ASSERT_TRUE(e);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encode_frame(*e, FRAME, false));
  set_encoder_rate(*e, 60, 0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(encode_frame(*e, FRAME, false));
  std::vector<std::uint64_t> times;
  std::vector<std::uint64_t> durations;
  for (const auto& c : f.log.calls) {
    times.push_back(c.time);
    durations.push_back(c.duration);
  }
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 333'333, 666'666, 999'999, 1'166'665}));
  EXPECT_EQ(durations, (std::vector<std::uint64_t>{333'333, 333'333, 333'333, 166'666, 166'666}));
  EXPECT_EQ(e->next_time(), 1'333'331u);
}

TEST(EncoderFacade, Polling) {
  {
    Fixture f;
    auto e = f.make();
    ASSERT_TRUE(e);
    EXPECT_EQ(poll_encoded_frames(*e).value(), Frames{});
  }
  {
    Fixture f;
    f.factory->hardware.push_back(std::string("gpu"));
    auto e = f.make();
    ASSERT_TRUE(e);
    EXPECT_EQ(poll_encoded_frames(*e).value(), (Frames{{{0x41, 0x01}, false}}));
  }
}

}  // namespace
}  // namespace media
