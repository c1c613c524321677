#include "encode/hardware_transform.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "media/texts.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace media {
namespace {

using namespace std::chrono_literals;
using Frames = std::vector<EncodedFrame>;

struct Shared {
  vtest::FakeClock clock;
  std::vector<std::string> log;
};

// Events become visible at their time on the fake clock; outputs are handed out in order.
class FakeTransform final : public AsyncTransform {
 public:
  explicit FakeTransform(Shared& s) : s_(s) {}
  bool async = true;
  std::deque<std::pair<base::MonoTime, TransformEvent>> events;
  std::deque<TransformOutput> outputs;
  std::optional<std::uint32_t> vbv;
  int inputs = 0;

  void queue(std::uint32_t type, std::chrono::milliseconds after = 0ms, std::uint32_t status = 0) {
    events.push_back({s_.clock.now() + after, {type, status}});
  }
  void sample(std::vector<std::uint8_t> bytes) { outputs.push_back({TransformOutput::Kind::Sample, std::move(bytes)}); }

  bool is_async() override { return async; }
  MediaResult<void> configure(const EncoderSettings&, std::optional<std::uint32_t> vbv_bits) override {
    vbv = vbv_bits;
    s_.log.push_back("configure");
    return {};
  }
  MediaResult<void> start_streaming() override {
    s_.log.push_back("start");
    return {};
  }
  MediaResult<std::optional<TransformEvent>> next_event() override {
    if (events.empty() || events.front().first > s_.clock.now()) return std::optional<TransformEvent>{};
    const auto e = events.front().second;
    events.pop_front();
    return std::optional<TransformEvent>{e};
  }
  MediaResult<TransformOutput> process_output() override {
    if (outputs.empty()) return TransformOutput{};
    auto o = outputs.front();
    outputs.pop_front();
    return o;
  }
  MediaResult<void> renegotiate_output() override {
    s_.log.push_back("renegotiate");
    return {};
  }
  MediaResult<void> force_keyframe() override {
    s_.log.push_back("force");
    return {};
  }
  MediaResult<void> process_input(std::span<const std::uint8_t>, std::uint64_t time, std::uint64_t) override {
    ++inputs;
    s_.log.push_back("input " + std::to_string(time));
    return {};
  }
  MediaResult<void> command_drain() override {
    s_.log.push_back("drain");
    return {};
  }
  void set_bitrate(std::uint32_t) override {}
  std::optional<std::uint32_t> read_bitrate() override { return std::nullopt; }
  void shut_down() override { s_.log.push_back("shut down"); }

 private:
  Shared& s_;
};

class FakeCandidate final : public TransformCandidate {
 public:
  FakeCandidate(Shared& s, std::string label, std::optional<std::string> name, std::optional<MediaError> fail = {})
      : s_(s), label_(std::move(label)), name_(std::move(name)), fail_(std::move(fail)) {}
  FakeTransform* made = nullptr;
  bool async = true;

  std::optional<std::string> friendly_name() override { return name_; }
  MediaResult<std::unique_ptr<AsyncTransform>> activate() override {
    s_.log.push_back("activate " + label_);
    if (fail_) return media_fail(*fail_);
    auto t = std::make_unique<FakeTransform>(s_);
    t->async = async;
    made = t.get();
    return std::unique_ptr<AsyncTransform>(std::move(t));
  }
  void shutdown_object() override { s_.log.push_back("shutdown object " + label_); }

 private:
  Shared& s_;
  std::string label_;
  std::optional<std::string> name_;
  std::optional<MediaError> fail_;
};

const EncoderConfig CONFIG{64, 32, 3000, 30};

struct Fixture {
  Shared s;
  int sleeps = 0;
  PumpWaits waits() {
    return {&s.clock, [this] {
              ++sleeps;
              s.clock.advance(1ms);
            }};
  }
  std::unique_ptr<HardwareEncoder> encoder;
  FakeTransform* t = nullptr;

  void make(std::optional<std::string> name = std::string("Fake GPU")) {
    std::vector<std::unique_ptr<TransformCandidate>> list;
    auto c = std::make_unique<FakeCandidate>(s, "a", name);
    auto* raw = c.get();
    list.push_back(std::move(c));
    auto made = create_hardware_mft(std::move(list), CONFIG, waits());
    ASSERT_TRUE(made);
    t = raw->made;
    encoder.reset(static_cast<HardwareEncoder*>(made->backend.release()));
  }
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 32 * 4, 0x80);
  FrameView frame() const { return {64, 32, 256, PixelFormat::Bgra, pixels}; }
};

const std::vector<std::uint8_t> IDR = {0, 0, 0, 1, 0x65, 0x88};
const std::vector<std::uint8_t> P = {0, 0, 0, 1, 0x41, 0x9A};

TEST(HardwarePump, HandlesEveryQueuedEventBeforeReturning) {
  Fixture f;
  f.make();
  for (int i = 0; i < 3; ++i) f.t->queue(EVENT_NEED_INPUT);
  f.t->queue(700);  // unknown: consumed and ignored
  f.t->queue(EVENT_HAVE_OUTPUT);
  f.t->sample(IDR);
  Frames out;
  auto met = f.encoder->pump(out, PumpUntil::NeedInput, 0, 0ms);
  ASSERT_TRUE(met);
  EXPECT_TRUE(*met);
  EXPECT_EQ(f.encoder->need_input(), 3u);
  EXPECT_EQ(out, (Frames{{IDR, true}}));
  EXPECT_TRUE(f.t->events.empty());
  EXPECT_EQ(f.sleeps, 0);
}

TEST(HardwarePump, FailureStatusEndsThePump) {
  Fixture f;
  f.make();
  f.t->queue(EVENT_NEED_INPUT, 0ms, 0x8000FFFF);
  Frames out;
  EXPECT_EQ(f.encoder->pump(out, PumpUntil::NeedInput, 0, 10ms).error(), MediaError::os(0x8000FFFF));
}

TEST(HardwareEncoder, OneFrameThrough) {
  Fixture f;
  f.make();
  f.t->queue(EVENT_NEED_INPUT);
  f.t->queue(EVENT_HAVE_OUTPUT, 5ms);
  f.t->sample(IDR);
  auto r = f.encoder->encode(f.frame(), true, 333'333, 333'333);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Frames{{IDR, true}}));
  EXPECT_EQ(f.s.log, (std::vector<std::string>{"activate a", "configure", "start", "force", "input 333333"}));
  EXPECT_EQ(f.encoder->in_flight(), 0u);
  EXPECT_EQ(f.encoder->need_input(), 0u);
  EXPECT_EQ(f.encoder->next_slot(), 1u);
}

TEST(HardwareEncoder, OutputWaitRunningOutIsNoError) {
  Fixture f;
  f.make();
  f.t->queue(EVENT_NEED_INPUT);
  const auto before = f.s.clock.now();
  auto r = f.encoder->encode(f.frame(), false, 0, 333'333);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(f.s.clock.now() - before, 40ms);
  EXPECT_EQ(f.encoder->in_flight(), 1u);
  // The frame comes later through polling.
  f.t->queue(EVENT_HAVE_OUTPUT);
  f.t->sample(P);
  EXPECT_EQ(f.encoder->poll().value(), (Frames{{P, false}}));
  EXPECT_EQ(f.encoder->in_flight(), 0u);
}

TEST(HardwareEncoder, Timeouts) {
  struct Case {
    const char* name;
    int frames_in_flight;
    bool need_input;
    std::string_view text;
  };
  for (const Case& c :
       {Case{"no input request", 0, false, texts::INPUT_TIMEOUT}, Case{"no free slot", 4, true, texts::SLOT_TIMEOUT}}) {
    Fixture f;
    f.make();
    for (int i = 0; i < c.frames_in_flight; ++i) {
      f.t->queue(EVENT_NEED_INPUT);
      ASSERT_TRUE(f.encoder->encode(f.frame(), false, 0, 1));
    }
    ASSERT_EQ(f.encoder->in_flight(), static_cast<std::uint32_t>(c.frames_in_flight));
    if (c.need_input) f.t->queue(EVENT_NEED_INPUT);
    const auto before = f.s.clock.now();
    const auto r = f.encoder->encode(f.frame(), false, 0, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), MediaError::os(TIMEOUT_CODE, c.text)) << c.name;
    EXPECT_EQ(f.s.clock.now() - before, 2000ms) << c.name;
    EXPECT_EQ(f.t->inputs, c.frames_in_flight) << c.name;
    // Counters stay as they were.
    EXPECT_EQ(f.encoder->in_flight(), static_cast<std::uint32_t>(c.frames_in_flight)) << c.name;
  }
  Fixture f;
  f.make();
  const auto r = f.encoder->drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "하드웨어 인코더 드레인이 끝나지 않음 (0x800705B4)");
  EXPECT_EQ(MediaError::os(TIMEOUT_CODE, texts::SLOT_TIMEOUT).display(),
            "하드웨어 인코더가 입력 텍스처를 놓아주지 않음 (0x800705B4)");
}

// With every slot in flight, an input the converter refuses fails at once: no slot wait, and the output
// that comes meanwhile stays for the next call.
TEST(HardwareEncoder, RefusedInputFailsBeforeTheSlotWait) {
  struct Case {
    const char* name;
    FrameView (*input)(const Fixture&);
    MediaError error;
  };
  const Case cases[] = {
      {"0×0", [](const Fixture& f) { return FrameView{0, 0, 0, PixelFormat::Bgra, f.pixels}; },
       MediaError::invalid(texts::PROCESSOR_SIZE_ZERO)},
      {"short buffer",
       [](const Fixture& f) {
         return FrameView{64, 32, 256, PixelFormat::Bgra, std::span(f.pixels).first(f.pixels.size() - 1)};
       },
       MediaError::invalid(texts::INPUT_MISMATCH)},
      {"stride below the row", [](const Fixture& f) { return FrameView{64, 32, 255, PixelFormat::Bgra, f.pixels}; },
       MediaError::invalid(texts::INPUT_MISMATCH)},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.make();
    for (int i = 0; i < 4; ++i) {
      f.t->queue(EVENT_NEED_INPUT);
      ASSERT_TRUE(f.encoder->encode(f.frame(), false, 0, 1));
    }
    f.t->queue(EVENT_HAVE_OUTPUT, 500ms);
    f.t->sample(IDR);
    f.t->queue(EVENT_NEED_INPUT, 500ms);
    const auto before = f.s.clock.now();
    const auto refused = f.encoder->encode(c.input(f), false, 0, 1);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    EXPECT_EQ(f.s.clock.now(), before) << c.name << ": waited";
    EXPECT_EQ(f.encoder->in_flight(), 4u) << c.name;
    const auto next = f.encoder->encode(f.frame(), false, 0, 1);
    ASSERT_TRUE(next) << c.name << ": " << next.error().display();
    EXPECT_EQ(*next, (Frames{{IDR, true}})) << c.name << ": the output was lost";
    EXPECT_EQ(f.t->inputs, 5) << c.name;
  }
}

TEST(HardwareEncoder, FourSlotsRoundTheRing) {
  Fixture f;
  f.make();
  for (int i = 0; i < 4; ++i) {
    f.t->queue(EVENT_NEED_INPUT);
    ASSERT_TRUE(f.encoder->encode(f.frame(), false, 0, 1));
  }
  EXPECT_EQ(f.encoder->in_flight(), 4u);
  EXPECT_EQ(f.encoder->next_slot(), 0u);
  // One output after half a second frees a slot.
  f.t->queue(EVENT_HAVE_OUTPUT, 500ms);
  f.t->sample(IDR);
  f.t->queue(EVENT_NEED_INPUT, 500ms);
  auto r = f.encoder->encode(f.frame(), false, 0, 1);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Frames{{IDR, true}}));
  EXPECT_EQ(f.encoder->in_flight(), 4u);
  EXPECT_EQ(f.encoder->next_slot(), 1u);
  EXPECT_EQ(f.t->inputs, 5);
}

TEST(HardwareEncoder, StreamChangeGivesNoFrame) {
  Fixture f;
  f.make();
  f.t->queue(EVENT_NEED_INPUT);
  f.t->queue(EVENT_HAVE_OUTPUT);
  f.t->outputs.push_back({TransformOutput::Kind::StreamChange, {}});
  f.t->queue(EVENT_HAVE_OUTPUT, 10ms);
  f.t->sample(IDR);
  auto r = f.encoder->encode(f.frame(), false, 0, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Frames{{IDR, true}}));
  EXPECT_EQ(std::count(f.s.log.begin(), f.s.log.end(), "renegotiate"), 1);
}

TEST(HardwareEncoder, DrainThenPollTouchesNothing) {
  Fixture f;
  f.make();
  f.t->queue(EVENT_NEED_INPUT);
  ASSERT_TRUE(f.encoder->encode(f.frame(), false, 0, 1));
  f.t->queue(EVENT_HAVE_OUTPUT, 3ms);
  f.t->sample(P);
  f.t->queue(EVENT_DRAIN_COMPLETE, 4ms);
  EXPECT_EQ(f.encoder->drain().value(), (Frames{{P, false}}));
  EXPECT_TRUE(f.encoder->drain_complete());
  EXPECT_EQ(f.encoder->in_flight(), 0u);
  f.t->queue(EVENT_NEED_INPUT);
  EXPECT_EQ(f.encoder->poll().value(), Frames{});
  EXPECT_EQ(f.t->events.size(), 1u);
}

TEST(HardwareEncoder, ConverterFollowsTheInputSize) {
  Fixture f;
  f.make();
  std::vector<std::uint8_t> big(2560u * 1440 * 4);
  std::vector<std::uint8_t> small(1280u * 720 * 4);
  const std::pair<const std::vector<std::uint8_t>*, std::uint32_t> inputs[] = {
      {&big, 2560}, {&big, 2560}, {&small, 1280}};
  for (const auto& [bytes, w] : inputs) {
    const std::uint32_t h = w * 9 / 16;
    f.t->queue(EVENT_NEED_INPUT);
    ASSERT_TRUE(f.encoder->encode({w, h, 4 * w, PixelFormat::Bgra, *bytes}, false, 0, 1));
    ASSERT_TRUE(f.encoder->converter());
    EXPECT_EQ(f.encoder->converter()->in_width(), w);
    EXPECT_EQ(f.encoder->converter()->in_height(), h);
    EXPECT_EQ(f.encoder->converter()->out_width(), 64u);
  }
  f.t->queue(EVENT_NEED_INPUT);
  EXPECT_EQ(f.encoder->encode({64, 32, 256, PixelFormat::Nv12, f.pixels}, false, 0, 1).error(),
            MediaError::invalid(texts::INPUT_NOT_BGRA));
}

TEST(HardwareEncoder, DropShutsDown) {
  Fixture f;
  f.make();
  f.encoder.reset();
  EXPECT_EQ(f.s.log, (std::vector<std::string>{"activate a", "configure", "start", "shut down", "shutdown object a"}));
}

TEST(HardwareCandidates, Choice) {
  Shared s;
  {
    auto r = create_hardware_mft({}, CONFIG, {&s.clock, [] {}});
    EXPECT_EQ(r.error().display(), "H.264 인코더 없음: 하드웨어 H.264 인코더 MFT 없음");
  }
  {
    std::vector<std::unique_ptr<TransformCandidate>> list;
    auto sync = std::make_unique<FakeCandidate>(s, "sync", "Old GPU");
    sync->async = false;
    list.push_back(std::move(sync));
    EXPECT_EQ(create_hardware_mft(std::move(list), CONFIG, {&s.clock, [] {}}).error(),
              MediaError::no_encoder(texts::NOT_ASYNC));
  }
  s.log.clear();
  {
    std::vector<std::unique_ptr<TransformCandidate>> list;
    list.push_back(std::make_unique<FakeCandidate>(s, "a", "First", MediaError::os(0x80004005)));
    list.push_back(nullptr);
    list.push_back(std::make_unique<FakeCandidate>(s, "b", "Intel(R) Quick Sync Video H.264 Encoder MFT"));
    list.push_back(std::make_unique<FakeCandidate>(s, "c", "Third"));
    auto* second = static_cast<FakeCandidate*>(list[2].get());
    auto r = create_hardware_mft(std::move(list), CONFIG, {&s.clock, [] {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Intel(R) Quick Sync Video H.264 Encoder MFT");
    EXPECT_EQ(second->made->vbv, 93'750u);
    EXPECT_EQ(s.log, (std::vector<std::string>{"activate a", "shutdown object a", "activate b", "configure", "start"}));
  }
  for (const auto& [name, shown, vbv] :
       std::vector<std::tuple<std::optional<std::string>, std::string, std::optional<std::uint32_t>>>{
           {std::nullopt, "이름 없음", std::nullopt}, {"intel lowercase", "intel lowercase", std::nullopt}}) {
    std::vector<std::unique_ptr<TransformCandidate>> list;
    list.push_back(std::make_unique<FakeCandidate>(s, "x", name));
    auto* c = static_cast<FakeCandidate*>(list[0].get());
    auto r = create_hardware_mft(std::move(list), CONFIG, {&s.clock, [] {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, shown);
    EXPECT_EQ(c->made->vbv, vbv);
  }
}

// Without a render node that opens as a VA-API device there is no candidate, and the encoder keeps to software.
TEST(HardwareCandidates, NoneWithoutARenderNode) {
  vtest::TempDir empty;
  vtest::TempDir not_devices;
  for (const char* name : {"renderD128", "card0"}) vtest::write_file(not_devices / name, "");
  for (const auto& folder : {empty.path(), not_devices.path(), empty / "absent"}) {
    auto candidates = hardware_candidates(CONFIG, folder);
    EXPECT_TRUE(candidates.empty()) << folder;
    Shared s;
    auto made = create_hardware_mft(std::move(candidates), CONFIG, {&s.clock, [] {}});
    ASSERT_FALSE(made) << folder;
    EXPECT_EQ(made.error().display(), "H.264 인코더 없음: 하드웨어 H.264 인코더 MFT 없음");
  }
}

}  // namespace
}  // namespace media
