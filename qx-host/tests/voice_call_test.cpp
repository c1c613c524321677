// One voice session against a relay the test scripts, with audio devices of the test's own: the
// Voice message, the outgoing frames byte for byte, the incoming limit, and what the viewer is told.

#include "sound/voice_call.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <mutex>

#include "host_services.hpp"
#include "host_shared.hpp"
#include "proto/codec.hpp"
#include "runtime/runtime.hpp"
#include "scripted_relay.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "texts.hpp"
#include "tlsid/identity.hpp"

namespace qx_host::test {
namespace {

using sound::AudioBytes;

const proto::ViewerId V1{7};

// Chunk n starts with n as 16 bits little-endian, then 958 bytes of 0xAB; whatever is played is kept.
class CountingBackend final : public sound::AudioBackend {
 public:
  struct Played {
    std::mutex mutex;
    AudioBytes bytes;
  };

  class Capture final : public sound::CaptureDevice {
   public:
    TextResult<void> start() override { return {}; }
    void stop() override {}
    TextResult<std::size_t> next_packet_size() override {
      if (!handed_) return 480;
      handed_ = false;  // one packet per round
      return 0;
    }
    TextResult<sound::CapturePacket> get_packet() override {
      packet_.assign(960, 0xAB);
      packet_[0] = static_cast<std::uint8_t>(next_ & 0xFF);
      packet_[1] = static_cast<std::uint8_t>(next_ >> 8);
      ++next_;
      return sound::CapturePacket{packet_.data(), 480, false};
    }
    TextResult<void> release_packet(std::size_t) override {
      handed_ = true;
      return {};
    }

   private:
    AudioBytes packet_;
    std::uint16_t next_ = 0;
    bool handed_ = false;
  };

  class Render final : public sound::RenderDevice {
   public:
    explicit Render(std::shared_ptr<Played> played) : played_(std::move(played)) {}
    TextResult<void> start() override { return {}; }
    void stop() override {}
    std::size_t buffer_frames() const override { return 100'000; }
    TextResult<std::size_t> padding_frames() override { return 0; }
    TextResult<void> write_frames(std::span<const std::uint8_t> bytes) override {
      std::lock_guard lock(played_->mutex);
      played_->bytes.insert(played_->bytes.end(), bytes.begin(), bytes.end());
      return {};
    }

   private:
    std::shared_ptr<Played> played_;
  };

  TextResult<std::unique_ptr<sound::CaptureDevice>> open_capture(bool use_mic) override {
    if (!has_devices) return text_error("no default source");
    opened_mic = use_mic;
    return std::make_unique<Capture>();
  }
  TextResult<std::unique_ptr<sound::RenderDevice>> open_render() override {
    if (!has_devices) return text_error("no default sink");
    return std::make_unique<Render>(played);
  }
  std::size_t played_bytes() {
    std::lock_guard lock(played->mutex);
    return played->bytes.size();
  }

  bool has_devices = true;
  std::atomic<bool> opened_mic = false;
  std::shared_ptr<Played> played = std::make_shared<Played>();
};

class VoiceCall : public ::testing::Test {
 protected:
  VoiceCall() {
    shared = new_host_shared(Config{relay.address(), relay.fingerprint()}, mode::Attended{}, nullptr, [] {});
    rx.emplace(std::move(*shared->take_outbox_rx()));
    shared->set_runtime(runtime.handle());
    shared->services->relay.connect = 5s;
    shared->services->relay.write = 5s;
    shared->services->audio = backend;
    shared->services->audio_timings.poll = 1ms;
    (void)shared->add_peer(V1, "Kim", {});
  }
  ~VoiceCall() override {
    shared->stop_all_voice();
    runtime.shutdown(0ms);
  }
  std::vector<proto::HostMsg> told(std::size_t n) {
    std::vector<proto::HostMsg> out;
    (void)vtest::eventually([&] {
      while (auto m = rx->try_pop()) out.push_back(std::move(*m));
      return out.size() >= n;
    });
    return out;
  }
  bool voice_cleared() {
    return vtest::eventually([&] { return !shared->ui_snapshot().voice; });
  }

  ScriptedRelay relay;
  rt::Runtime runtime{rt::RuntimeOptions{2, "voice-call", {}}};
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  std::shared_ptr<HostShared> shared;
  std::optional<HostMsgQueue::Receiver> rx;
};

TEST_F(VoiceCall, VoiceThenOneChunkPerFrameInOrderAndTheViewerPlayed) {
  shared->start_voice(V1, proto::VoiceMode::Call);
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  auto announced = conn->read();
  ASSERT_TRUE(announced) << announced.error().text;
  EXPECT_EQ(*announced, proto::HostMsg(proto::host::Voice{V1}));
  EXPECT_TRUE(vtest::eventually([&] { return backend->opened_mic.load(); }));

  std::optional<unsigned> previous;
  for (int i = 0; i < 20; ++i) {
    auto frame = conn->read_frame();
    ASSERT_TRUE(frame) << frame.error().text;
    EXPECT_EQ(frame->channel, proto::Channel::Control);
    ASSERT_EQ(frame->payload.size(), 962u);  // 967 bytes with the frame's own five
    EXPECT_EQ(frame->payload[0], 0xC0);
    EXPECT_EQ(frame->payload[1], 0x07);
    const unsigned n = frame->payload[2] | frame->payload[3] << 8;
    EXPECT_EQ(AudioBytes(frame->payload.begin() + 4, frame->payload.end()), AudioBytes(958, 0xAB));
    // Chunks may be dropped while the queue is full, never reordered.
    if (previous) {
      EXPECT_GT(n, *previous);
    }
    previous = n;
  }

  // A list that fills the whole 4096-byte payload is taken and played.
  ASSERT_TRUE(conn->send_frame(proto::Channel::Control, proto::encode_voice_payload(AudioBytes(4'094, 0x11))));
  ASSERT_TRUE(vtest::eventually([&] { return backend->played_bytes() == 4'094; }));
  {
    std::lock_guard lock(backend->played->mutex);
    EXPECT_EQ(backend->played->bytes, AudioBytes(4'094, 0x11));
  }
  EXPECT_EQ(shared->ui_snapshot().voice, proto::VoiceMode::Call);

  // One byte more ends the session without a word to the viewer.
  ASSERT_TRUE(conn->send_frame(proto::Channel::Control, proto::encode_voice_payload(AudioBytes(4'095, 0x22))));
  EXPECT_TRUE(conn->ends_within());
  EXPECT_TRUE(voice_cleared());
  EXPECT_TRUE(told(0).empty());
}

struct EndCase {
  std::string name;
  std::function<void(ScriptedConn&)> relay_does;  // after Voice
};

TEST_F(VoiceCall, AnythingUnexpectedWhileStreamingEndsTheSessionQuietly) {
  const std::vector<EndCase> cases{
      {"another channel", [](ScriptedConn& c) { ASSERT_TRUE(c.send_frame(proto::Channel::Video, AudioBytes{0})); }},
      {"a trailing byte",
       [](ScriptedConn& c) {
         auto payload = proto::encode_voice_payload(AudioBytes(10, 1));
         payload.push_back(0);
         ASSERT_TRUE(c.send_frame(proto::Channel::Control, payload));
       }},
      {"the connection's end", [](ScriptedConn& c) { c.close(); }},
  };
  for (const auto& c : cases) {
    shared->start_voice(V1, proto::VoiceMode::Listen);
    auto conn = relay.accept();
    ASSERT_TRUE(conn) << c.name;
    ASSERT_TRUE(conn->read()) << c.name;
    EXPECT_FALSE(backend->opened_mic) << c.name;
    ASSERT_TRUE(conn->read_frame()) << c.name;
    c.relay_does(*conn);
    EXPECT_TRUE(voice_cleared()) << c.name;
    EXPECT_TRUE(told(0).empty()) << c.name;
  }
}

TEST_F(VoiceCall, AFailureBeforeOrAtTheStartIsANoticeThenADeny) {
  struct Case {
    std::string name;
    proto::VoiceMode mode;
    bool devices;
    std::optional<ScriptedRelay::Mode> relay_mode;
    std::string_view text;
  };
  const std::vector<Case> cases{
      {"no microphone", proto::VoiceMode::Call, false, std::nullopt, texts::NO_MICROPHONE},
      {"nothing to listen to", proto::VoiceMode::Listen, false, std::nullopt, texts::NO_SOUND_OUTPUT},
      {"the relay's pin", proto::VoiceMode::Listen, true, ScriptedRelay::Mode::OtherCert, texts::RELAY_PIN_FAILED},
  };
  for (const auto& c : cases) {
    backend->has_devices = c.devices;
    if (c.relay_mode) relay.next(*c.relay_mode);
    shared->start_voice(V1, c.mode);
    auto conn = relay.accept();
    ASSERT_TRUE(conn) << c.name;
    if (!c.relay_mode) {
      ASSERT_TRUE(conn->read()) << c.name;
    }
    const auto messages = told(2);
    EXPECT_EQ(messages,
              (std::vector<proto::HostMsg>{proto::host::Notice{V1, std::string(c.text)}, proto::host::Deny{V1}}))
        << c.name;
    EXPECT_TRUE(voice_cleared()) << c.name;
  }
}

// openssl s_server as the relay: an independent TLS 1.3 end writes what it decrypted to a file, and a
// script checks Voice and the frames after it byte for byte.
TEST_F(VoiceCall, AnIndependentTlsEndReceivesVoiceAndTheFrames) {
  vtest::TempDir dir;
  const auto identity = fresh_identity("openssl-relay");
  vtest::write_file(dir / "cert.der", std::string(identity.cert_der.begin(), identity.cert_der.end()));
  vtest::write_file(dir / "key.der", std::string(identity.key_der.begin(), identity.key_der.end()));
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  vtest::Child server({"sh", "-c",
                       "exec openssl s_server -tls1_3 -alpn vantreska/1 -accept " + address + " -cert " +
                           (dir / "cert.der").string() + " -certform DER -key " + (dir / "key.der").string() +
                           " -keyform DER -quiet -naccept 1 > " + (dir / "received").string()});
  ASSERT_TRUE(vtest::eventually(
      [&] { return !vtest::run_process({"ss", "-Hltn", "sport = :" + std::to_string(port)}).out.empty(); }));

  auto other =
      new_host_shared(Config{address, tlsid::cert_fingerprint(identity.cert_der)}, mode::Attended{}, nullptr, [] {});
  other->set_runtime(runtime.handle());
  other->services->audio = backend;
  other->services->audio_timings.poll = 5ms;
  other->services->relay.connect = 5s;
  (void)other->add_peer(V1, "Kim", {});
  other->start_voice(V1, proto::VoiceMode::Listen);
  const auto announce = proto::detail::build_frame(proto::Channel::Control,
                                                   proto::encode_payload(proto::HostMsg(proto::host::Voice{V1})));
  ASSERT_TRUE(announce);
  const std::size_t wanted = announce->size() + 20 * 967;
  ASSERT_TRUE(vtest::eventually([&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / "received", ec);
    return !ec && size >= wanted;
  }));
  other->stop_all_voice();

  std::string hex;
  for (const auto b : *announce) hex += fmt::format("{:02x}", b);
  const auto checked = vtest::run_python(
      "import sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "first = bytes.fromhex(sys.argv[2])\n"
      "assert data.startswith(first), data[:len(first)].hex()\n"
      "rest = data[len(first):]\n"
      "count, last = 0, -1\n"
      "while len(rest) >= 967:\n"
      "    frame, rest = rest[:967], rest[967:]\n"
      "    assert int.from_bytes(frame[:4], 'little') == 963 and frame[4] == 0, frame[:8].hex()\n"
      "    assert frame[5:7] == bytes([0xC0, 0x07]), frame[5:7].hex()\n"
      "    n = int.from_bytes(frame[7:9], 'little')\n"
      "    assert n > last and frame[9:] == bytes([0xAB]) * 958, n\n"
      "    last, count = n, count + 1\n"
      "print(count)\n",
      {(dir / "received").string(), hex});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_GE(std::stoi(checked.out.empty() ? "0" : checked.out), 20);
}

}  // namespace
}  // namespace qx_host::test
