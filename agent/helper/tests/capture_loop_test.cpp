// The capture loop against a scripted screen and encoder on a fake clock: clamps, sizes, monitor choice, the
// error path, silent rebuilds, keyframes, idle re-encodes, encoder changes, the cursor rules and the thread's
// stop.

#include "capture_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/fake_clock.hpp"

namespace helper {
namespace {

using namespace std::chrono_literals;
using proto::ScreenUnavailable;
namespace msg = proto::helper_to_agent;

struct FakeScreen {
  std::string desktop_name = "Default";
  std::optional<std::string> open_error;
  std::optional<std::string> attach_error;
  std::vector<OutputEntry> outputs{{{0, 0, 1920, 1080}}};
  std::optional<CaptureFailure> duplicate_error;
  std::optional<FrameSize> mode;     // the monitor's own size when unset
  std::deque<AcquireResult> script;  // a new image once it runs out
  bool release_ok = true;
  std::vector<OutputEntry> duplicated;
  int ended = 0;
  int acquires = 0;
  FrameSize size;
};

acquired::Frame image_frame(FrameSize size, bool new_image = true) {
  acquired::Frame f;
  f.new_image = new_image;
  f.image = media::FrameView{size.width, size.height, size.width * 4, media::PixelFormat::Bgra, {}};
  return f;
}

class FakeSource final : public ScreenSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {}
  std::expected<std::string, std::string> open_input_desktop() override {
    if (s_->open_error) return std::unexpected(*s_->open_error);
    return s_->desktop_name;
  }
  std::expected<void, std::string> attach_input_desktop() override {
    if (s_->attach_error) return std::unexpected(*s_->attach_error);
    return {};
  }
  std::expected<std::vector<OutputEntry>, CaptureFailure> list_outputs() override { return s_->outputs; }
  std::expected<FrameSize, CaptureFailure> duplicate(const OutputEntry& output) override {
    if (s_->duplicate_error) return std::unexpected(*s_->duplicate_error);
    s_->duplicated.push_back(output);
    s_->size = s_->mode.value_or(FrameSize{output.width(), output.height()});
    return s_->size;
  }
  AcquireResult acquire_frame(std::chrono::milliseconds, int) override {
    ++s_->acquires;
    if (s_->script.empty()) return image_frame(s_->size);
    auto r = std::move(s_->script.front());
    s_->script.pop_front();
    return r;
  }
  bool release_frame() override { return s_->release_ok; }
  void end_duplication() override { ++s_->ended; }

 private:
  std::shared_ptr<FakeScreen> s_;
};

// Frames are tagged with the encode call that made them, so tests can follow them into Packets.
struct FakeCodec {
  std::string description = "software (fake)";
  std::optional<media::MediaError> start_error;
  std::optional<media::MediaError> create_error;
  std::optional<media::MediaError> encode_error;
  std::deque<std::vector<media::EncodedFrame>> outputs;  // per encode call; one frame, keyed as forced, when empty
  std::vector<bool> forced;
  std::vector<media::EncoderConfig> configs;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> rates;
};

media::EncodedFrame tagged(std::uint8_t tag, bool keyframe) { return {{tag}, keyframe}; }

class FakeEncoder final : public FrameEncoder {
 public:
  explicit FakeEncoder(std::shared_ptr<FakeCodec> c) : c_(std::move(c)) {}
  const std::string& description() const override { return c_->description; }
  media::MediaResult<std::vector<media::EncodedFrame>> encode(const media::FrameView&, bool force) override {
    c_->forced.push_back(force);
    if (c_->encode_error) return std::unexpected(*c_->encode_error);
    if (!c_->outputs.empty()) {
      auto out = std::move(c_->outputs.front());
      c_->outputs.pop_front();
      return out;
    }
    return std::vector{tagged(std::uint8_t(c_->forced.size()), force)};
  }
  media::MediaResult<std::vector<media::EncodedFrame>> poll() override { return std::vector<media::EncodedFrame>{}; }
  void set_rate(std::uint8_t fps, std::uint32_t kbps) override { c_->rates.emplace_back(fps, kbps); }

 private:
  std::shared_ptr<FakeCodec> c_;
};

class FakeMaker final : public EncoderMaker {
 public:
  explicit FakeMaker(std::shared_ptr<FakeCodec> c) : c_(std::move(c)) {}
  media::MediaResult<void> start_media() override {
    if (c_->start_error) return std::unexpected(*c_->start_error);
    return {};
  }
  media::MediaResult<std::unique_ptr<FrameEncoder>> create(const media::EncoderConfig& config) override {
    c_->configs.push_back(config);
    if (c_->create_error) return std::unexpected(*c_->create_error);
    return std::make_unique<FakeEncoder>(c_);
  }

 private:
  std::shared_ptr<FakeCodec> c_;
};

struct CaptureLoopTest : ::testing::Test {
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeCodec> codec = std::make_shared<FakeCodec>();
  std::shared_ptr<MonitorRectCell> rect = std::make_shared<MonitorRectCell>();
  vtest::FakeClock clock;
  std::vector<proto::HelperToAgent> sent;
  bool receiver_gone = false;
  std::unique_ptr<CaptureLoop> loop;

  void SetUp() override {
    rect->publish_monitor_rect(DesktopRect{1, 2, 3, 4}, DesktopRect{5, 6, 7, 8});  // stale, to see it replaced
    CaptureParts parts;
    parts.source = std::make_unique<FakeSource>(screen);
    parts.encoders = std::make_unique<FakeMaker>(codec);
    parts.monitor_rect = rect;
    parts.send = [this](proto::HelperToAgent m) {
      if (receiver_gone) return false;
      sent.push_back(std::move(m));
      return true;
    };
    parts.clock = &clock;
    loop = std::make_unique<CaptureLoop>(std::move(parts));
  }

  // Runs passes until the loop would wait for a command; the wait's deadline.
  std::optional<base::MonoTime> settle(int limit = 50) {
    for (int i = 0; i < limit; ++i) {
      auto r = loop->pass();
      if (auto* w = std::get_if<WaitForCommand>(&r)) return w->until;
      if (std::holds_alternative<EndThread>(r)) return std::nullopt;
    }
    ADD_FAILURE() << "the loop never waited";
    return std::nullopt;
  }
  // One pass after moving the clock past any pacing.
  void capture_pass(std::chrono::milliseconds step = 40ms) {
    clock.advance(step);
    (void)loop->pass();
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : sent)
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    return out;
  }
  std::vector<std::string> kinds() const {
    static const char* names[] = {"StreamStart", "Packet", "Cursor",  "Unavailable",
                                  "Disconnect",  "Clip",   "Privacy", "Monitors"};
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(names[m.index()]);
    return out;
  }
  void start(std::uint32_t credits = 100) {
    ASSERT_TRUE(loop->apply(capture_command::Start{30, 4000}));
    ASSERT_TRUE(loop->apply(capture_command::AddCredits{credits}));
  }
};

TEST(CaptureRules, StartAndSetRateClampFpsAndKbps) {
  struct Case {
    std::uint8_t fps;
    std::uint32_t kbps;
    std::uint8_t want_fps;
    std::uint32_t want_kbps;
  };
  for (const auto& c : {Case{0, 0, 1, 1}, Case{60, 5, 30, 5}, Case{30, 4000, 30, 4000}, Case{1, 1, 1, 1},
                        Case{31, 0xFFFFFFFF, 30, 0xFFFFFFFF}}) {
    for (bool set_rate : {false, true}) {
      CaptureParts parts;
      parts.send = [](proto::HelperToAgent) { return true; };
      CaptureLoop loop(std::move(parts));
      if (set_rate) {
        ASSERT_TRUE(loop.apply(capture_command::SetRate{c.fps, c.kbps}));
      } else {
        ASSERT_TRUE(loop.apply(capture_command::Start{c.fps, c.kbps}));
      }
      EXPECT_EQ(loop.state().fps, c.want_fps) << int(c.fps);
      EXPECT_EQ(loop.state().kbps, c.want_kbps) << c.kbps;
    }
  }
}

TEST_F(CaptureLoopTest, AddCreditsSaturates) {
  ASSERT_TRUE(loop->apply(capture_command::AddCredits{5}));
  ASSERT_TRUE(loop->apply(capture_command::AddCredits{0xFFFFFFFF}));
  EXPECT_EQ(loop->state().credits, 0xFFFFFFFFu);
  EXPECT_FALSE(loop->apply(capture_command::Quit{}));
}

TEST(CaptureRules, EncodeSize) {
  struct Case {
    FrameSize source, want;
  };
  for (const auto& c : {Case{{3840, 2160}, {1920, 1080}}, Case{{1366, 768}, {1366, 768}},
                        Case{{2560, 1081}, {1920, 810}}, Case{{1, 1}, {2, 2}}, Case{{1921, 1081}, {1920, 1080}},
                        Case{{3, 5}, {2, 4}}, Case{{1080, 3840}, {540, 1920}}, Case{{0xFFFFFFFF, 7}, {1920, 2}}}) {
    EXPECT_EQ(encode_size(c.source), c.want) << c.source.width << "x" << c.source.height;
  }
}

TEST(CaptureRules, OutputsSortPrimaryFirstThenLeftThenTop) {
  const std::vector<OutputEntry> outputs{
      {{1920, 0, 3200, 1024}}, {{-1280, 300, 0, 1324}}, {{0, 0, 1920, 1080}}, {{-1280, -724, 0, 300}}};
  struct Case {
    std::uint32_t requested, selected;
  };
  for (const auto& c : {Case{0, 0}, Case{3, 3}, Case{4, 0}, Case{7, 0}}) {
    auto chosen = enumerate_outputs(outputs, c.requested);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->selected, c.selected) << c.requested;
    ASSERT_EQ(chosen->outputs.size(), 4u);
    EXPECT_EQ(chosen->outputs[0].rect, (DesktopRect{0, 0, 1920, 1080}));
    EXPECT_EQ(chosen->outputs[1].rect, (DesktopRect{-1280, -724, 0, 300}));
    EXPECT_EQ(chosen->outputs[2].rect, (DesktopRect{-1280, 300, 0, 1324}));
    EXPECT_EQ(chosen->outputs[3].rect, (DesktopRect{1920, 0, 3200, 1024}));
  }
  auto none = enumerate_outputs({}, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (CaptureFailure{ScreenUnavailable::NoDisplay, "모니터 없음"}));
}

TEST(CaptureRules, MediaErrorsMapToReasonsAndTexts) {
  struct Case {
    media::MediaError error;
    bool server;
    CaptureFailure want;
  };
  const Case cases[] = {
      {media::MediaError::no_media_foundation(), false, {ScreenUnavailable::NoEncoder, "Media Foundation 없음"}},
      {media::MediaError::no_media_foundation(),
       true,
       {ScreenUnavailable::NoEncoder, "Server-Media-Foundation 기능이 없습니다"}},
      {media::MediaError::no_encoder("없음"), false, {ScreenUnavailable::NoEncoder, "H.264 인코더 없음: 없음"}},
      {media::MediaError::invalid("인코딩 크기는 2 이상의 짝수"),
       true,
       {ScreenUnavailable::HelperFailed, "인코더: 잘못된 입력: 인코딩 크기는 2 이상의 짝수"}},
      {media::MediaError::os(0x80004005, "x264_encoder_open"),
       false,
       {ScreenUnavailable::HelperFailed, "인코더: x264_encoder_open (0x80004005)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_error_from_media(c.error, c.server), c.want) << c.want.text;
}

TEST(CaptureRules, PointerScalesInSixtyFourBitsAndClamps) {
  struct Case {
    std::int32_t x, y;
    FrameSize image, encoded;
    std::pair<std::int32_t, std::int32_t> want;
  };
  for (const auto& c :
       {Case{1920, 1080, {3840, 2160}, {1920, 1080}, {960, 540}},
        Case{3839, 2159, {3840, 2160}, {1920, 1080}, {1919, 1079}},
        Case{5000, 3000, {3840, 2160}, {1920, 1080}, {1919, 1079}}, Case{-5, -1, {3840, 2160}, {1920, 1080}, {0, 0}},
        Case{2'000'000'000, 10, {3840, 2160}, {1920, 1080}, {1919, 5}}, Case{10, 10, {0, 2160}, {1920, 1080}, {0, 0}},
        Case{10, 10, {100, 100}, {0, 0}, {0, 0}}}) {
    EXPECT_EQ(scale_pointer(c.x, c.y, c.image, c.encoded), c.want) << c.x << "," << c.y;
  }
}

TEST(CaptureRules, CursorSendRules) {
  const proto::CursorShape arrow{2, 2, 0, 0, proto::Bytes(16, 1)};
  const proto::CursorShape hand{2, 2, 1, 1, proto::Bytes(16, 2)};
  struct Case {
    const char* name;
    std::optional<CursorState> last;
    std::optional<proto::CursorShape> last_shape;
    bool moved;
    CursorState now;
    std::optional<proto::CursorShape> shape;
    std::optional<proto::video::Cursor> want;
  };
  const Case cases[] = {
      {"first, nothing", std::nullopt, std::nullopt, false, {5, 5, true}, std::nullopt, std::nullopt},
      {"first, a move",
       std::nullopt,
       std::nullopt,
       true,
       {5, 6, false},
       std::nullopt,
       proto::video::Cursor{5, 6, false, std::nullopt}},
      {"first, a shape only",
       std::nullopt,
       std::nullopt,
       false,
       {5, 6, false},
       arrow,
       proto::video::Cursor{0, 0, true, arrow}},
      {"same place", CursorState{5, 6, true}, arrow, true, {5, 6, true}, arrow, std::nullopt},
      {"no update keeps the last", CursorState{5, 6, true}, arrow, false, {9, 9, false}, std::nullopt, std::nullopt},
      {"moved",
       CursorState{5, 6, true},
       arrow,
       true,
       {7, 6, true},
       arrow,
       proto::video::Cursor{7, 6, true, std::nullopt}},
      {"hidden",
       CursorState{5, 6, true},
       std::nullopt,
       true,
       {5, 6, false},
       std::nullopt,
       proto::video::Cursor{5, 6, false, std::nullopt}},
      {"new shape, no move",
       CursorState{5, 6, true},
       arrow,
       false,
       {0, 0, false},
       hand,
       proto::video::Cursor{5, 6, true, hand}},
  };
  for (const auto& c : cases) {
    auto last = c.last;
    auto last_shape = c.last_shape;
    auto got = next_cursor_message(last, last_shape, c.moved, c.now, c.shape);
    EXPECT_EQ(got, c.want) << c.name;
    if (got) {
      EXPECT_EQ(last, (CursorState{got->x, got->y, got->visible})) << c.name;
    }
    if (c.shape) {
      EXPECT_EQ(last_shape, c.shape) << c.name;
    }
  }
}

TEST(CaptureRules, TrimDropsUntilTheFirstKeyframe) {
  std::deque<media::EncodedFrame> queue{tagged(1, false)};
  bool dropping = true;
  EXPECT_FALSE(trim_packet_queue(queue, dropping, {tagged(2, false), tagged(3, false)}));
  EXPECT_TRUE(dropping);
  EXPECT_TRUE(trim_packet_queue(queue, dropping, {tagged(4, false), tagged(5, true), tagged(6, false)}));
  EXPECT_FALSE(dropping);
  std::vector<std::uint8_t> tags;
  for (const auto& f : queue) tags.push_back(f.data[0]);
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 5, 6}));
}

TEST_F(CaptureLoopTest, FirstFramesAreStreamStartThenAKeyframe) {
  screen->outputs = {{{0, 0, 3840, 2160}}};
  start();
  settle(3);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(of<msg::StreamStart>()[0], (msg::StreamStart{1920, 1080, "software (fake)"}));
  EXPECT_EQ(codec->configs.at(0), (media::EncoderConfig{1920, 1080, 4000, 30}));
  ASSERT_EQ(of<msg::Packet>().size(), 1u);
  EXPECT_TRUE(of<msg::Packet>()[0].keyframe);
  EXPECT_EQ(rect->current(), (PublishedMonitors{std::nullopt, DesktopRect{0, 0, 3840, 2160}}));  // the primary one
}

TEST_F(CaptureLoopTest, NoCreditsNoCapture) {
  start(0);
  const auto wait = settle();
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait - clock.now(), 500ms);
  EXPECT_EQ(screen->acquires, 0);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"StreamStart"}));
}

TEST_F(CaptureLoopTest, CapturesArePacedFromTheLastNewImage) {
  start();
  ASSERT_EQ(loop->pass().index(), 0u);  // build
  (void)loop->pass();                   // first capture
  ASSERT_EQ(screen->acquires, 1);
  auto r = loop->pass();
  auto* wait = std::get_if<WaitForCommand>(&r);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait->until - clock.now(), 33333us);
  // A frame that only moved the pointer does not restart the interval.
  clock.advance(33333us);
  acquired::Frame moved = image_frame(screen->size, false);
  moved.pointer_moved = true;
  screen->script.push_back(moved);
  (void)loop->pass();
  EXPECT_EQ(screen->acquires, 2);
  (void)loop->pass();
  EXPECT_EQ(screen->acquires, 3);
}

TEST_F(CaptureLoopTest, SelectMonitorOutOfRangeCapturesThePrimaryAndReportsIt) {
  screen->outputs = {{{1280, 0, 2560, 1440}}, {{0, 0, 1280, 1440}}};
  start();
  ASSERT_TRUE(loop->apply(capture_command::SelectMonitor{7}));
  settle(3);
  ASSERT_EQ(screen->duplicated.size(), 1u);
  EXPECT_EQ(screen->duplicated[0].rect, (DesktopRect{0, 0, 1280, 1440}));
  EXPECT_EQ(rect->current(), (PublishedMonitors{std::nullopt, DesktopRect{0, 0, 1280, 1440}}));
  auto monitors = of<msg::Monitors>();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].current, 0u);
  EXPECT_EQ(monitors[0].monitors, (std::vector<proto::MonitorInfo>{{1280, 1440, true}, {1280, 1440, false}}));

  ASSERT_TRUE(loop->apply(capture_command::SelectMonitor{1}));
  settle(3);
  ASSERT_EQ(screen->duplicated.size(), 2u);
  EXPECT_EQ(screen->duplicated[1].rect, (DesktopRect{1280, 0, 2560, 1440}));
  EXPECT_EQ(rect->current(), (PublishedMonitors{DesktopRect{1280, 0, 2560, 1440}, DesktopRect{0, 0, 1280, 1440}}));
  EXPECT_EQ(of<msg::Monitors>().back().current, 1u);

  // No index: only the list, no rebuild.
  ASSERT_TRUE(loop->apply(capture_command::SelectMonitor{}));
  settle(3);
  EXPECT_EQ(screen->duplicated.size(), 2u);
  EXPECT_EQ(of<msg::Monitors>().size(), 3u);

  // Stop then Start goes back to the first monitor.
  ASSERT_TRUE(loop->apply(capture_command::Stop{}));
  EXPECT_EQ(screen->ended, 2);
  start();
  settle(3);
  EXPECT_EQ(screen->duplicated.back().rect, (DesktopRect{0, 0, 1280, 1440}));
  EXPECT_EQ(of<msg::Monitors>().size(), 3u);  // Stop dropped the owed report
}

TEST_F(CaptureLoopTest, BuildFailuresReportOnceUntilABuildSucceeds) {
  struct Case {
    std::function<void(FakeScreen&, FakeCodec&)> breaks;
    CaptureFailure want;
  };
  const Case cases[] = {
      {[](FakeScreen& s, FakeCodec&) { s.open_error = "X 서버와의 연결이 끊김"; },
       {ScreenUnavailable::NoDisplay, "입력 데스크톱을 열 수 없음: X 서버와의 연결이 끊김"}},
      {[](FakeScreen& s, FakeCodec&) { s.attach_error = "거부"; },
       {ScreenUnavailable::HelperFailed, "입력 데스크톱에 붙을 수 없음: 거부"}},
      {[](FakeScreen&, FakeCodec& c) { c.start_error = media::MediaError::no_media_foundation(); },
       {ScreenUnavailable::NoEncoder, "Media Foundation 없음"}},
      {[](FakeScreen&, FakeCodec& c) { c.start_error = media::MediaError::os(0x80004005); },
       {ScreenUnavailable::HelperFailed, "Media Foundation 시작: 0x80004005"}},
      {[](FakeScreen& s, FakeCodec&) { s.outputs.clear(); }, {ScreenUnavailable::NoDisplay, "모니터 없음"}},
      {[](FakeScreen& s, FakeCodec&) {
         s.duplicate_error = CaptureFailure{ScreenUnavailable::NoDisplay, "화면 복제: BadAccess"};
       },
       {ScreenUnavailable::NoDisplay, "화면 복제: BadAccess"}},
      {[](FakeScreen& s, FakeCodec&) { s.mode = FrameSize{0, 1080}; },
       {ScreenUnavailable::NoDisplay, "모니터 크기가 0"}},
      {[](FakeScreen&, FakeCodec& c) { c.create_error = media::MediaError::no_encoder("x"); },
       {ScreenUnavailable::NoEncoder, "H.264 인코더 없음: x"}},
  };
  for (const auto& c : cases) {
    SetUp();
    *screen = FakeScreen{};
    *codec = FakeCodec{};
    sent.clear();
    c.breaks(*screen, *codec);
    start();
    for (int i = 0; i < 3; ++i) {
      const auto wait = settle();
      ASSERT_TRUE(wait) << c.want.text;
      EXPECT_EQ(*wait - clock.now(), 2s) << c.want.text;
      clock.advance(2s);
    }
    EXPECT_EQ(of<msg::Unavailable>(), (std::vector{msg::Unavailable{c.want.reason, c.want.text}})) << c.want.text;
    EXPECT_EQ(screen->ended, int(screen->duplicated.size())) << "every duplication ended: " << c.want.text;

    const auto saved = *screen;
    *screen = FakeScreen{};
    *codec = FakeCodec{};
    settle(3);
    EXPECT_EQ(of<msg::StreamStart>().size(), 1u) << c.want.text;
    ASSERT_TRUE(loop->apply(capture_command::SelectMonitor{1}));  // a rebuild, so the failure can come back
    *screen = saved;
    c.breaks(*screen, *codec);
    settle();
    EXPECT_EQ(of<msg::Unavailable>().size(), 2u) << c.want.text;
  }
}

TEST_F(CaptureLoopTest, FrameFailureIsReportedWithItsText) {
  start();
  settle(3);
  screen->script.push_back(acquired::Failed{"BadAlloc"});
  capture_pass();
  acquired::Frame empty = image_frame(screen->size);
  empty.image.reset();
  screen->script.push_back(empty);
  clock.advance(2s);
  settle();
  capture_pass();
  codec->encode_error = media::MediaError::invalid("인코더 입력은 BGRA 텍스처");
  clock.advance(2s);
  settle();
  capture_pass();
  EXPECT_EQ(of<msg::Unavailable>(),
            (std::vector<msg::Unavailable>{
                {ScreenUnavailable::HelperFailed, "화면 캡처: BadAlloc"},
                {ScreenUnavailable::HelperFailed, "캡처 프레임이 비어 있음"},
                {ScreenUnavailable::HelperFailed, "인코더: 잘못된 입력: 인코더 입력은 BGRA 텍스처"}}));
}

TEST_F(CaptureLoopTest, SilentRebuilds) {
  struct Case {
    const char* name;
    std::function<void(FakeScreen&)> cause;
  };
  const Case cases[] = {
      {"lost", [](FakeScreen& s) { s.script.push_back(acquired::Lost{}); }},
      {"size change", [](FakeScreen& s) { s.script.push_back(image_frame({1280, 720})); }},
      {"release failure", [](FakeScreen& s) { s.release_ok = false; }},
      {"desktop switch", [](FakeScreen& s) { s.desktop_name = "Winlogon"; }},
  };
  for (const auto& c : cases) {
    SetUp();
    *screen = FakeScreen{};
    sent.clear();
    start();
    settle(3);
    c.cause(*screen);
    clock.advance(600ms);
    (void)loop->pass();  // the cause
    screen->release_ok = true;
    settle(3);
    EXPECT_TRUE(of<msg::Unavailable>().empty()) << c.name;
    EXPECT_EQ(screen->duplicated.size(), 2u) << c.name;
    EXPECT_EQ(of<msg::StreamStart>().size(), 2u) << c.name;
    EXPECT_TRUE(of<msg::Packet>().back().keyframe) << c.name;
  }
}

TEST_F(CaptureLoopTest, RequestKeyframeDropsQueuedPictures) {
  start(1);
  settle(3);  // the keyframe took the one credit
  ASSERT_TRUE(loop->apply(capture_command::AddCredits{2}));
  codec->outputs.push_back({tagged(10, false), tagged(11, false), tagged(12, false)});
  capture_pass();
  ASSERT_EQ(loop->pipeline()->packets.size(), 1u);
  ASSERT_TRUE(loop->apply(capture_command::RequestKeyframe{}));
  EXPECT_TRUE(loop->pipeline()->packets.empty());
  ASSERT_TRUE(loop->apply(capture_command::AddCredits{5}));
  // Output still in flight before the keyframe is discarded too.
  codec->outputs.push_back({tagged(13, false), tagged(14, true)});
  capture_pass();
  const auto packets = of<msg::Packet>();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[1].data, proto::Bytes{10});
  EXPECT_EQ(packets[2].data, proto::Bytes{11});
  EXPECT_EQ(packets[3].data, proto::Bytes{14});
  EXPECT_TRUE(packets[3].keyframe);
  EXPECT_TRUE(codec->forced.back());
}

TEST_F(CaptureLoopTest, IdleKeyframeAtMostEveryHalfSecondAndOnlyWithACredit) {
  start();
  settle(3);
  ASSERT_EQ(codec->forced, std::vector<bool>{true});
  ASSERT_TRUE(loop->apply(capture_command::RequestKeyframe{}));
  const auto requested_at = clock.now();
  std::vector<std::chrono::milliseconds> reencodes;
  for (int i = 0; i < 30; ++i) {
    screen->script.push_back(acquired::Timeout{});
    const auto before = codec->forced.size();
    capture_pass(50ms);
    if (codec->forced.size() > before) {
      reencodes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - requested_at));
      ASSERT_TRUE(loop->apply(capture_command::RequestKeyframe{}));  // a viewer keeps asking
    }
  }
  EXPECT_EQ(reencodes, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 1500ms}));
  EXPECT_TRUE(of<msg::Packet>().back().keyframe);

  // Without a credit nothing is captured, so nothing is re-encoded.
  const auto credits = loop->state().credits;
  ASSERT_TRUE(loop->apply(capture_command::AddCredits{0}));
  for (std::uint32_t i = 0; i < credits; ++i) {
    screen->script.push_back(image_frame(screen->size));
    capture_pass();
  }
  ASSERT_EQ(loop->state().credits, 0u);
  ASSERT_TRUE(loop->apply(capture_command::RequestKeyframe{}));
  const auto encodes = codec->forced.size();
  for (int i = 0; i < 20; ++i) {
    screen->script.push_back(acquired::Timeout{});
    capture_pass(100ms);
  }
  EXPECT_EQ(codec->forced.size(), encodes);
}

TEST_F(CaptureLoopTest, EncoderDescriptionChangeStartsANewStream) {
  start(2);
  settle(3);
  codec->description = "software (하드웨어 실패: 장치 없음)";
  codec->outputs.push_back({tagged(20, false)});
  capture_pass();
  EXPECT_EQ(of<msg::StreamStart>().back(), (msg::StreamStart{1920, 1080, "software (하드웨어 실패: 장치 없음)"}));
  EXPECT_EQ(of<msg::Packet>().size(), 1u);  // the picture from before the change is gone
  capture_pass();
  EXPECT_TRUE(codec->forced.back());
  ASSERT_EQ(of<msg::Packet>().size(), 2u);
  EXPECT_TRUE(of<msg::Packet>()[1].keyframe);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"StreamStart", "Packet", "StreamStart", "Packet"}));
}

TEST_F(CaptureLoopTest, CursorMessagesFollowThePointer) {
  screen->outputs = {{{0, 0, 3840, 2160}}};
  start();
  settle(3);
  const proto::CursorShape arrow{1, 1, 0, 0, proto::Bytes{1, 2, 3, 4}};
  acquired::Frame f = image_frame(screen->size, false);
  f.shape = arrow;
  screen->script.push_back(f);  // first: a shape, no move
  f.pointer_moved = true;
  f.pointer_x = 3000;
  f.pointer_y = 100;
  f.pointer_visible = true;
  screen->script.push_back(f);  // moved, same shape
  f.pointer_moved = false;
  screen->script.push_back(f);  // nothing new
  for (int i = 0; i < 3; ++i) capture_pass();
  EXPECT_EQ(of<msg::Cursor>(), (std::vector<msg::Cursor>{{0, 0, true, arrow}, {1500, 50, true, std::nullopt}}));
}

TEST_F(CaptureLoopTest, GoneReceiverEndsTheLoop) {
  start();
  receiver_gone = true;
  EXPECT_TRUE(std::holds_alternative<EndThread>(loop->pass()));  // its StreamStart had nowhere to go
  EXPECT_EQ(screen->duplicated.size(), 1u);
  EXPECT_EQ(screen->ended, 1);
  EXPECT_TRUE(std::holds_alternative<EndThread>(loop->pass()));
}

// A still screen: the wait for a frame ends only when the thread's wake-up comes, or after far longer than any
// test waits, as the X source's wait does; what the thread did is seen from outside.
struct StillScreen {
  std::atomic<int> acquiring{0};  // waits for a frame under way
  std::atomic<int> ended{0};      // duplications ended
  std::atomic<bool> destroyed{false};
};

struct StillSource final : ScreenSource {
  std::shared_ptr<StillScreen> s;
  explicit StillSource(std::shared_ptr<StillScreen> screen) : s(std::move(screen)) {}
  ~StillSource() override { s->destroyed = true; }
  std::expected<std::string, std::string> open_input_desktop() override { return "Default"; }
  std::expected<void, std::string> attach_input_desktop() override { return {}; }
  std::expected<std::vector<OutputEntry>, CaptureFailure> list_outputs() override {
    return std::vector<OutputEntry>{{{0, 0, 64, 32}}};
  }
  std::expected<FrameSize, CaptureFailure> duplicate(const OutputEntry&) override { return FrameSize{64, 32}; }
  AcquireResult acquire_frame(std::chrono::milliseconds, int wake_fd) override {
    ++s->acquiring;
    pollfd p{wake_fd, POLLIN, 0};
    const int r = ::poll(&p, wake_fd >= 0 ? 1 : 0, 60'000);
    --s->acquiring;
    if (r > 0) return acquired::Woken{};
    return acquired::Timeout{};
  }
  bool release_frame() override { return true; }
  void end_duplication() override { ++s->ended; }
};

TEST(CaptureThreadTest, AStopOrTheDropIsSeenAtOnceWhileTheThreadWaitsForAFrame) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "Stop");
    auto screen = std::make_shared<StillScreen>();
    auto [tx, rx] = rt::AsyncQueue<proto::HelperToAgent>::make(8);
    CaptureParts parts;
    parts.source = std::make_unique<StillSource>(screen);
    parts.encoders = std::make_unique<FakeMaker>(std::make_shared<FakeCodec>());
    parts.outbox = std::move(tx);
    auto thread = start_screen_capture_thread(std::move(parts));
    ASSERT_TRUE(thread);
    (*thread)->send(capture_command::Start{1, 100});
    (*thread)->send(capture_command::AddCredits{10});
    ASSERT_TRUE(vtest::eventually([&] { return screen->acquiring == 1; })) << "waiting for a frame";
    auto first = rx.try_pop();
    ASSERT_TRUE(first && std::holds_alternative<msg::StreamStart>(*first));

    // Far less than the frame's own wait: only the wake-up can end it this soon.
    const auto asked = std::chrono::steady_clock::now();
    if (drop) {
      thread->reset();
      EXPECT_TRUE(screen->destroyed) << "the drop joined the thread";
    } else {
      (*thread)->send(capture_command::Stop{});
      EXPECT_TRUE(vtest::eventually([&] { return screen->ended == 1; })) << "the pipeline dropped";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    thread->reset();
    EXPECT_TRUE(screen->destroyed);
    EXPECT_TRUE(vtest::eventually([&] { return rx.is_ended(); })) << "its sender went with the thread";
  }
}

TEST(CaptureThreadTest, ASendThatWaitsForRoomEndsWithTheDrop) {
  auto [tx, rx] = rt::AsyncQueue<proto::HelperToAgent>::make(1);
  auto screen = std::make_shared<FakeScreen>();
  CaptureParts parts;
  parts.source = std::make_unique<FakeSource>(screen);
  parts.encoders = std::make_unique<FakeMaker>(std::make_shared<FakeCodec>());
  parts.outbox = std::move(tx);
  parts.timings.stop_check = 10ms;
  auto thread = start_screen_capture_thread(std::move(parts));
  ASSERT_TRUE(thread);
  (*thread)->send(capture_command::Start{30, 100});
  (*thread)->send(capture_command::AddCredits{100});
  ASSERT_TRUE(vtest::eventually([&] { return rx.size() == 1; })) << "the outbox full, the next send waiting";
  thread->reset();
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_TRUE(rx.try_pop());
  EXPECT_TRUE(rx.is_ended());
}

}  // namespace
}  // namespace helper
