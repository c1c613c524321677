// The voice state of the host's peers: starting, replacing and stopping voice sessions, what happens
// to pending prompts, and a late end that must leave a newer session alone. The relay accepts TCP and
// never answers, so every session waits in its connect for as long as the test looks.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "host_services.hpp"
#include "host_shared.hpp"
#include "runtime/runtime.hpp"
#include "sound/audio_device.hpp"
#include "testing/eventually.hpp"

namespace qx_host {
namespace {

using namespace std::chrono_literals;
using Kinds = std::vector<std::pair<std::uint8_t, RequestKind>>;

const proto::ViewerId V1{1};
const proto::ViewerId V2{2};

class Voices : public ::testing::Test {
 protected:
  Voices() {
    listener.listen();
    const auto port = listener.local_endpoint().port();
    shared = new_host_shared(Config{"127.0.0.1:" + std::to_string(port), ""}, mode::Attended{}, nullptr, [] {});
    rx.emplace(std::move(*shared->take_outbox_rx()));
    shared->set_runtime(runtime.handle());
    shared->services->relay.connect = 60s;
    shared->services->audio = sound::null_audio_backend();
  }
  ~Voices() override {
    shared->stop_all_voice();
    runtime.shutdown(0ms);
  }

  std::optional<PeerVoice> voice_of(std::size_t peer) const { return shared->peers().at(peer).voice; }
  Kinds pending() const {
    Kinds k;
    for (const auto& p : shared->pending_requests()) k.emplace_back(p.viewer[0], p.kind);
    return k;
  }
  std::size_t queued() const { return rx->size(); }

  asio::io_context io;
  asio::ip::tcp::acceptor listener{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  rt::Runtime runtime{rt::RuntimeOptions{2, "voice-test", {}}};
  std::shared_ptr<HostShared> shared;
  std::optional<HostMsgQueue::Receiver> rx;
};

TEST_F(Voices, AStartForAnAbsentViewerDropsOnlyItsCallRequests) {
  (void)shared->add_peer(V2, "b", {});
  ASSERT_TRUE(shared->add_pending(V1, "a", RequestKind::Call, ""));
  ASSERT_TRUE(shared->add_pending(V1, "a", RequestKind::Elevate, ""));
  ASSERT_TRUE(shared->add_pending(V2, "b", RequestKind::Connect, ""));
  shared->start_voice(V1, proto::VoiceMode::Listen);
  EXPECT_EQ(pending(), (Kinds{{1, RequestKind::Elevate}, {2, RequestKind::Connect}}));
  EXPECT_FALSE(voice_of(0));
  EXPECT_EQ(shared->sessions.running(), 0u);
}

TEST_F(Voices, ASecondStartEndsTheFirstAndALateEndLeavesTheNewerSessionAlone) {
  (void)shared->add_peer(V1, "a", {});
  shared->start_voice(V1, proto::VoiceMode::Listen);
  const auto first = voice_of(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mode, proto::VoiceMode::Listen);
  EXPECT_EQ(shared->ui_snapshot().voice, proto::VoiceMode::Listen);

  shared->start_voice(V1, proto::VoiceMode::Call);
  const auto second = voice_of(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mode, proto::VoiceMode::Call);
  EXPECT_TRUE(first->token.is_cancelled());
  EXPECT_FALSE(second->token.is_cancelled());
  EXPECT_TRUE(vtest::eventually([&] { return shared->sessions.running() == 1; }));
  EXPECT_EQ(queued(), 0u) << "a replaced session ends without a message";

  // The first session's own end, arriving late.
  ASSERT_TRUE(shared->add_pending(V1, "a", RequestKind::Call, ""));
  shared->voice_ended(V1, first->token);
  ASSERT_TRUE(voice_of(0));
  EXPECT_EQ(voice_of(0)->mode, proto::VoiceMode::Call);
  EXPECT_FALSE(second->token.is_cancelled());
  EXPECT_EQ(pending(), (Kinds{{1, RequestKind::Call}}));

  // The second's own end clears the voice and its viewer's Call prompt.
  shared->voice_ended(V1, second->token);
  EXPECT_FALSE(voice_of(0));
  EXPECT_TRUE(pending().empty());
}

TEST_F(Voices, StopEndsOneViewersSessionAndItsCallPromptStopAllKeepsPrompts) {
  (void)shared->add_peer(V1, "a", {});
  (void)shared->add_peer(V2, "b", {});
  shared->start_voice(V1, proto::VoiceMode::Listen);
  shared->start_voice(V2, proto::VoiceMode::Listen);
  const auto a = voice_of(0);
  const auto b = voice_of(1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(shared->add_pending(V1, "a", RequestKind::Call, ""));
  ASSERT_TRUE(shared->add_pending(V2, "b", RequestKind::Register, "code"));

  shared->stop_voice(V1);
  EXPECT_TRUE(a->token.is_cancelled());
  EXPECT_FALSE(b->token.is_cancelled());
  EXPECT_FALSE(voice_of(0));
  EXPECT_EQ(pending(), (Kinds{{2, RequestKind::Register}}));

  ASSERT_TRUE(shared->add_pending(V1, "a", RequestKind::Call, ""));
  shared->stop_all_voice();
  EXPECT_TRUE(b->token.is_cancelled());
  EXPECT_FALSE(voice_of(1));
  EXPECT_EQ(pending(), (Kinds{{2, RequestKind::Register}, {1, RequestKind::Call}}));
  EXPECT_TRUE(vtest::eventually([&] { return shared->sessions.running() == 0; }));
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Voices, TheViewersSessionEndingEndsTheCallQuietlyAndTheVoiceStaysUntilThePeerGoes) {
  rt::CancellationToken session;
  const auto id = shared->add_peer(V1, "a", session);
  shared->start_voice(V1, proto::VoiceMode::Call);
  const auto voice = voice_of(0);
  ASSERT_TRUE(voice);
  session.cancel();
  EXPECT_TRUE(voice->token.is_cancelled());
  EXPECT_TRUE(vtest::eventually([&] { return shared->sessions.running() == 0; }));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(shared->ui_snapshot().voice, proto::VoiceMode::Call);
  shared->remove_peer(id);
  EXPECT_FALSE(shared->ui_snapshot().voice);
}

}  // namespace
}  // namespace qx_host
