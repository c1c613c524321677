// The capture and playback loops over scripted devices: chunking, silence, the full and the closed
// queue, the backlog cut, odd bytes, the device's room, and the stop token.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>

#include "base/log.hpp"
#include "sound/audio_threads.hpp"
#include "testing/eventually.hpp"

namespace qx_host::sound {
namespace {

using namespace std::chrono_literals;

const AudioTimings FAST{1ms};

AudioBytes counting(std::size_t n, std::uint8_t from = 1) {
  AudioBytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), from);
  return bytes;
}

// Hands out the packets of one round per drain; cancels `stop` when the script is done.
class ScriptedCapture final : public CaptureDevice {
 public:
  struct Packet {
    AudioBytes data;  // empty with `frames` set: a packet without data
    std::size_t frames = 0;
    bool silent = false;
  };
  ScriptedCapture(std::deque<std::vector<Packet>> rounds, rt::CancellationToken stop)
      : rounds_(std::move(rounds)), stop_(std::move(stop)) {}

  TextResult<void> start() override {
    started = true;
    return {};
  }
  void stop() override { stopped = true; }
  TextResult<std::size_t> next_packet_size() override {
    if (fail_with) return text_error(*fail_with);
    if (!in_round_) {
      if (rounds_.empty()) {
        stop_.cancel();
        return 0;
      }
      round_ = std::move(rounds_.front());
      rounds_.pop_front();
      in_round_ = true;
    }
    if (round_.empty()) {
      in_round_ = false;
      return 0;
    }
    return round_.front().frames;
  }
  TextResult<CapturePacket> get_packet() override {
    const Packet& p = round_.front();
    return CapturePacket{p.data.empty() ? nullptr : p.data.data(), p.frames, p.silent};
  }
  TextResult<void> release_packet(std::size_t frames) override {
    EXPECT_EQ(frames, round_.front().frames);
    round_.erase(round_.begin());
    return {};
  }

  bool started = false;
  bool stopped = false;
  std::optional<std::string> fail_with;

 private:
  std::deque<std::vector<Packet>> rounds_;
  std::vector<Packet> round_;
  bool in_round_ = false;
  rt::CancellationToken stop_;
};

std::vector<AudioBytes> drain(MicChunks::Receiver& rx) {
  std::vector<AudioBytes> out;
  while (auto chunk = rx.try_pop()) out.push_back(std::move(*chunk));
  return out;
}

TEST(CaptureLoop, WholeChunksWithSilenceAsZerosAndTheRestCarriedOver) {
  rt::CancellationToken stop;
  const AudioBytes first = counting(600);
  const AudioBytes last = counting(720, 7);
  ScriptedCapture device({{{first, 300}, {{}, 100, true}, {{}, 100, false}}, {{last, 360}}}, stop);
  auto [tx, rx] = MicChunks::make(MIC_CHUNKS_CAPACITY);
  ASSERT_TRUE(capture_loop(device, tx, stop, FAST));
  EXPECT_TRUE(device.started);
  EXPECT_TRUE(device.stopped);

  // Round one: 600 + 200 + 200 bytes make one chunk and leave 40; round two's 720 join them, short of
  // a second chunk.
  const auto chunks = drain(rx);
  ASSERT_EQ(chunks.size(), 1u);
  AudioBytes expected = first;
  expected.resize(960, 0);
  EXPECT_EQ(chunks[0], expected);
}

TEST(CaptureLoop, TheRemainderJoinsTheNextRoundsBytes) {
  rt::CancellationToken stop;
  const AudioBytes a = counting(1200);
  const AudioBytes b = counting(720, 50);
  ScriptedCapture device({{{a, 600}}, {{b, 360}}}, stop);
  auto [tx, rx] = MicChunks::make(MIC_CHUNKS_CAPACITY);
  ASSERT_TRUE(capture_loop(device, tx, stop, FAST));
  const auto chunks = drain(rx);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], AudioBytes(a.begin(), a.begin() + 960));
  AudioBytes second(a.begin() + 960, a.end());
  second.insert(second.end(), b.begin(), b.end());
  EXPECT_EQ(chunks[1], second);
}

TEST(CaptureLoop, AFullQueueDropsTheNewestChunks) {
  rt::CancellationToken stop;
  std::vector<ScriptedCapture::Packet> round;
  for (std::uint8_t i = 0; i < 60; ++i) round.push_back({AudioBytes(960, i), 480});
  ScriptedCapture device({round}, stop);
  auto [tx, rx] = MicChunks::make(MIC_CHUNKS_CAPACITY);
  ASSERT_TRUE(capture_loop(device, tx, stop, FAST));
  const auto chunks = drain(rx);
  ASSERT_EQ(chunks.size(), 50u);
  EXPECT_EQ(chunks.back(), AudioBytes(960, 49));
}

TEST(CaptureLoop, AGoneReceiverOrACancelledStopEndsTheLoopAndStopsTheDevice) {
  for (const bool drop_receiver : {true, false}) {
    rt::CancellationToken stop;
    rt::CancellationToken never;
    std::deque<std::vector<ScriptedCapture::Packet>> rounds(1000, std::vector<ScriptedCapture::Packet>{});
    ScriptedCapture device(rounds, never);
    auto [tx, rx] = MicChunks::make(MIC_CHUNKS_CAPACITY);
    if (drop_receiver) {
      rx.drop();
    } else {
      stop.cancel();
    }
    ASSERT_TRUE(capture_loop(device, tx, stop, FAST));
    EXPECT_TRUE(device.stopped) << drop_receiver;
  }
}

TEST(CaptureThread, ADeviceFailureIsLoggedAndClosesTheQueue) {
  struct Failing final : AudioBackend {
    bool open_fails = false;
    rt::CancellationToken never;
    TextResult<std::unique_ptr<CaptureDevice>> open_capture(bool) override {
      if (open_fails) return text_error("no default source");
      auto device = std::make_unique<ScriptedCapture>(std::deque<std::vector<ScriptedCapture::Packet>>{}, never);
      device->fail_with = "stream gone";
      return device;
    }
    TextResult<std::unique_ptr<RenderDevice>> open_render() override { return text_error("unused"); }
  };
  for (const bool open_fails : {true, false}) {
    base::log::ScopedCapture log(base::log::Level::Warn);
    auto backend = std::make_shared<Failing>();
    backend->open_fails = open_fails;
    rt::CancellationToken stop;
    auto rx = start_capture(backend, true, stop, FAST);
    ASSERT_TRUE(vtest::eventually([&] { return rx.is_ended(); }));
    const std::string expected = open_fails ? "소리를 듣지 못함: no default source" : "소리를 듣지 못함: stream gone";
    ASSERT_TRUE(vtest::eventually([&] { return log.contains(expected); }));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "qx_host::sound");
    EXPECT_EQ(lines[0].level, base::log::Level::Warn);
    EXPECT_EQ(lines[0].message, expected);
  }
}

// A render device whose padding the test scripts; it records every write.
class ScriptedRender final : public RenderDevice {
 public:
  explicit ScriptedRender(std::size_t frames) : frames_(frames) {}
  TextResult<void> start() override { return {}; }
  void stop() override { stopped = true; }
  std::size_t buffer_frames() const override { return frames_; }
  TextResult<std::size_t> padding_frames() override {
    ++rounds;
    if (on_round) on_round(rounds);
    return padding;
  }
  TextResult<void> write_frames(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

  std::size_t padding = 0;
  int rounds = 0;
  bool stopped = false;
  std::function<void(int)> on_round;
  std::vector<AudioBytes> writes;

 private:
  std::size_t frames_;
};

struct PlaybackCase {
  std::string name;
  std::vector<std::size_t> items;  // byte lists queued before the loop starts
  std::size_t first_write;
};

TEST(PlaybackLoop, EverythingWaitingIsTakenThenTheBacklogIsCut) {
  const std::vector<PlaybackCase> cases{
      {"30,000 bytes in eight lists: their last 4,800", std::vector<std::size_t>(8, 3'750), 4'800},
      {"exactly 24,000: nothing cut", {12'000, 12'000}, 24'000},
      {"24,002: cut", {24'002}, 4'800},
      {"an odd list keeps its last byte", {961}, 960},
  };
  for (const auto& c : cases) {
    rt::CancellationToken stop;
    ScriptedRender device(100'000);
    device.on_round = [&](int round) {
      if (round == 2) stop.cancel();
    };
    auto rx = std::make_shared<SpeakerQueue>();
    SpeakerSender tx(rx);
    AudioBytes all;
    std::uint8_t next = 0;
    for (std::size_t n : c.items) {
      AudioBytes item(n);
      for (auto& b : item) b = next++;
      all.insert(all.end(), item.begin(), item.end());
      ASSERT_TRUE(tx.push(std::move(item)));
    }
    ASSERT_TRUE(playback_loop(device, *rx, stop, FAST)) << c.name;
    ASSERT_EQ(device.writes.size(), 1u) << c.name;
    const std::size_t kept = all.size() > BACKLOG_LIMIT ? BACKLOG_KEEP : all.size();
    const AudioBytes tail(all.end() - static_cast<std::ptrdiff_t>(kept), all.end());
    EXPECT_EQ(device.writes[0], AudioBytes(tail.begin(), tail.begin() + c.first_write)) << c.name;
    EXPECT_TRUE(device.stopped) << c.name;
  }
}

TEST(PlaybackLoop, TheOddByteWaitsForTheNextBytes) {
  rt::CancellationToken stop;
  ScriptedRender device(100'000);
  auto rx = std::make_shared<SpeakerQueue>();
  SpeakerSender tx(rx);
  device.on_round = [&](int round) {
    if (round == 1) {
      ASSERT_TRUE(tx.push(AudioBytes{0xAA}));
    }
    if (round == 3) stop.cancel();
  };
  ASSERT_TRUE(tx.push(counting(3)));
  ASSERT_TRUE(playback_loop(device, *rx, stop, FAST));
  EXPECT_EQ(device.writes, (std::vector<AudioBytes>{{1, 2}, {3, 0xAA}}));
}

TEST(PlaybackLoop, NoRoomWhenThePaddingExceedsTheBuffer) {
  rt::CancellationToken stop;
  ScriptedRender device(480);
  device.padding = 500;
  auto rx = std::make_shared<SpeakerQueue>();
  SpeakerSender tx(rx);
  device.on_round = [&](int round) {
    if (round == 3) device.padding = 470;  // room for 10 frames, in this round only
    if (round == 4) {
      device.padding = 500;
      stop.cancel();
    }
  };
  ASSERT_TRUE(tx.push(counting(100)));
  ASSERT_TRUE(playback_loop(device, *rx, stop, FAST));
  EXPECT_EQ(device.writes, (std::vector<AudioBytes>{counting(20)}));
}

TEST(PlaybackLoop, TheSendersEndEndsTheLoopAndAGoneThreadRefusesSends) {
  rt::CancellationToken stop;
  ScriptedRender device(480);
  auto queue = std::make_shared<SpeakerQueue>();
  {
    SpeakerSender gone(queue);
  }  // the sender goes
  ASSERT_TRUE(playback_loop(device, *queue, stop, FAST));
  EXPECT_TRUE(device.stopped);

  // Without a device the playback thread ends at once, and the session's sends fail from then on.
  const auto tx = start_playback(null_audio_backend(), stop, FAST);
  EXPECT_TRUE(vtest::eventually([&] { return !tx.push(counting(4)); }));
}

}  // namespace
}  // namespace qx_host::sound
