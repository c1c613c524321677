#include "host_shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host_sessions.hpp"
#include "testing/eventually.hpp"
#include "testing/run.hpp"

namespace qx_host {
namespace {

using proto::ViewerId;

ViewerId viewer(std::uint8_t n) {
  ViewerId v{};
  v[0] = n;
  return v;
}

const Config CONFIG{"r:443", "FP"};

struct Fixture {
  std::atomic<int> notified{0};
  std::shared_ptr<HostShared> shared =
      new_host_shared(CONFIG, mode::Attended{}, nullptr, [this] { notified.fetch_add(1); });
};

std::vector<RequestKind> kinds(const HostShared& s) {
  std::vector<RequestKind> out;
  for (const auto& p : s.pending_requests()) out.push_back(p.kind);
  return out;
}

TEST(HostSharedTest, PendingRulesOnePerKindAtMostFour) {
  Fixture f;
  auto& s = *f.shared;
  EXPECT_TRUE(s.add_pending(viewer(1), "a", RequestKind::Connect, ""));
  EXPECT_FALSE(s.add_pending(viewer(2), "b", RequestKind::Connect, ""));
  EXPECT_TRUE(s.add_pending(viewer(1), "a", RequestKind::Call, ""));
  EXPECT_TRUE(s.add_pending(viewer(3), "c", RequestKind::Elevate, ""));
  EXPECT_TRUE(s.add_pending(viewer(4), "d", RequestKind::Register, "code"));
  EXPECT_TRUE(s.prompt_pending->load());
  for (auto k : {RequestKind::Connect, RequestKind::Call, RequestKind::Elevate, RequestKind::Register}) {
    EXPECT_FALSE(s.add_pending(viewer(9), "e", k, ""));
  }
  EXPECT_EQ(kinds(s),
            (std::vector{RequestKind::Connect, RequestKind::Call, RequestKind::Elevate, RequestKind::Register}));
  EXPECT_EQ(f.notified.load(), 9);  // refused requests notify too
  EXPECT_EQ(s.ui_snapshot().prompt, (Prompt{RequestKind::Connect, "a"}));
}

TEST(HostSharedTest, SetStatusDropsPromptsButKeepsPeersAndChat) {
  Fixture f;
  auto& s = *f.shared;
  (void)s.add_peer(viewer(1), "a", rt::CancellationToken());
  s.add_chat_line(ChatLine{"hi", "a"});
  ASSERT_TRUE(s.add_pending(viewer(1), "a", RequestKind::Call, ""));
  s.set_status("끊김");
  const auto snap = s.ui_snapshot();
  EXPECT_EQ(snap.status, HostStatus(status::Disconnected{"끊김"}));
  EXPECT_FALSE(snap.prompt);
  EXPECT_FALSE(s.prompt_pending->load());
  EXPECT_EQ(snap.peer_names, std::vector<std::string>{"a"});
  EXPECT_EQ(snap.chat.size(), 1u);
}

TEST(HostSharedTest, RemovingOnlyTheEndedSessionOfAViewer) {
  Fixture f;
  auto& s = *f.shared;
  const auto first = s.add_peer(viewer(1), "a", rt::CancellationToken());
  const auto second = s.add_peer(viewer(1), "a2", rt::CancellationToken());
  const auto other = s.add_peer(viewer(2), "b", rt::CancellationToken());
  s.add_chat_line(ChatLine{"hi", std::nullopt});
  ASSERT_TRUE(s.add_pending(viewer(1), "a", RequestKind::Call, ""));

  s.remove_peer(first);
  EXPECT_EQ(s.ui_snapshot().peer_names, (std::vector<std::string>{"a2", "b"}));
  EXPECT_EQ(kinds(s), std::vector{RequestKind::Call}) << "another session of the viewer still runs";
  s.remove_peer(second);
  EXPECT_TRUE(kinds(s).empty());
  EXPECT_FALSE(s.prompt_pending->load());
  EXPECT_EQ(s.ui_snapshot().chat.size(), 1u) << "one peer remains";
  s.remove_peer(other);
  EXPECT_TRUE(s.ui_snapshot().chat.empty());
  s.remove_peer(other);  // a second end of the same session changes nothing
  EXPECT_TRUE(s.ui_snapshot().peer_names.empty());
}

TEST(HostSharedTest, DisconnectAllOnlyCancelsAndViewerGoneCancelsEverySessionOfTheViewer) {
  Fixture f;
  auto& s = *f.shared;
  rt::CancellationToken a1, a2, b;
  (void)s.add_peer(viewer(1), "a", a1);
  (void)s.add_peer(viewer(1), "a", a2);
  (void)s.add_peer(viewer(2), "b", b);
  ASSERT_TRUE(s.add_pending(viewer(1), "a", RequestKind::Elevate, ""));
  s.viewer_gone(viewer(1));
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_TRUE(a2.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_TRUE(kinds(s).empty());

  const int before = f.notified.load();
  s.disconnect_all();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(f.notified.load(), before);
  EXPECT_EQ(s.ui_snapshot().peer_names.size(), 3u) << "peers stay until their tasks end";
}

TEST(HostSharedTest, ChatKeepsTheNewest200) {
  HostState st;
  for (int i = 1; i <= 201; ++i) append_chat_line(st, ChatLine{std::to_string(i), std::nullopt});
  ASSERT_EQ(st.chat.size(), 200u);
  EXPECT_EQ(st.chat.front().text, "2");
  EXPECT_EQ(st.chat.back().text, "201");
}

TEST(HostSharedTest, SnapshotVoiceIsTheLastPeerWithOne) {
  Fixture f;
  auto& s = *f.shared;
  EXPECT_FALSE(s.ui_snapshot().voice);
  (void)s.add_peer(viewer(1), "a", rt::CancellationToken());
  (void)s.add_peer(viewer(2), "b", rt::CancellationToken());
  (void)s.add_peer(viewer(3), "c", rt::CancellationToken());
  EXPECT_FALSE(s.ui_snapshot().voice);
  EXPECT_EQ(s.peer_name(viewer(2)), "b");
  EXPECT_EQ(s.peer_name(viewer(7)), std::nullopt);

  HostState st;
  st.peers = s.peers();
  st.peers[0].voice = PeerVoice{proto::VoiceMode::Call, st.peers[0].session.child()};
  st.peers[1].voice = PeerVoice{proto::VoiceMode::Listen, st.peers[1].session.child()};
  EXPECT_EQ(snapshot_of(st).voice, proto::VoiceMode::Listen);
}

TEST(HostSharedTest, HostRoleOfEachMode) {
  proto::ResumeTicket ticket{"123456789", {}};
  ticket.token[0] = 7;
  auto attended = new_service_shared(CONFIG, mode::Attended{"", "inv", ticket}, nullptr);
  auto role = attended->host_role();
  ASSERT_TRUE(std::holds_alternative<proto::role::Attended>(role));
  EXPECT_EQ(std::get<proto::role::Attended>(role).invite_code, "inv");
  EXPECT_EQ(std::get<proto::role::Attended>(role).resume, ticket);
  attended->set_waiting("987 654 321", "", proto::ResumeTicket{"987654321", {}});
  EXPECT_EQ(std::get<proto::role::Attended>(attended->host_role()).resume->number, "987654321");

  DeviceSecret secret{};
  secret[31] = 9;
  auto registered = new_service_shared(CONFIG, mode::Registered{"dev", secret}, nullptr);
  role = registered->host_role();
  ASSERT_TRUE(std::holds_alternative<proto::role::Registered>(role));
  EXPECT_EQ(std::get<proto::role::Registered>(role).id, "dev");
  EXPECT_EQ(std::get<proto::role::Registered>(role).secret, secret);
  EXPECT_FALSE(registered->resume());
}

TEST(HostSharedTest, OutboxIsTakenOnceAndANoticeAfterItsEndIsDiscarded) {
  Fixture f;
  auto& s = *f.shared;
  auto rx = s.take_outbox_rx();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(s.take_outbox_rx());
  s.send_notice(viewer(1), "안내");
  auto msg = rx->try_pop();
  ASSERT_TRUE(msg);
  ASSERT_TRUE(std::holds_alternative<proto::host::Notice>(*msg));
  EXPECT_EQ(std::get<proto::host::Notice>(*msg).text, "안내");
  rx.reset();  // the loop has ended
  s.send_notice(viewer(1), "late");
  EXPECT_EQ(f.notified.load(), 0);
}

// A notifier that takes the state lock on another thread: if any method notified under the lock, the
// probe could not finish while the notifier waits for it.
TEST(HostSharedTest, NotifyRunsOutsideTheLock) {
  std::shared_ptr<HostShared> shared;
  std::atomic<int> stuck{0};
  auto notifier = [&] {
    auto probe_done = std::make_shared<std::atomic<bool>>(false);
    std::thread([s = shared, probe_done] {
      (void)s->ui_snapshot();
      probe_done->store(true);
    }).detach();
    if (!vtest::eventually([&] { return probe_done->load(); }, std::chrono::seconds(5))) ++stuck;
  };
  shared = new_host_shared(CONFIG, mode::Attended{}, nullptr, notifier);
  rt::CancellationToken token;
  const auto id = shared->add_peer(viewer(1), "a", token);
  (void)shared->add_pending(viewer(1), "a", RequestKind::Connect, "");
  (void)shared->add_pending(viewer(1), "a", RequestKind::Connect, "");
  shared->viewer_gone(viewer(1));
  shared->set_status("x");
  shared->remove_peer(id);
  shared->set_waiting("1", "", proto::ResumeTicket{});
  shared->add_chat_line(ChatLine{"hi", std::nullopt});
  shared->stop_all_voice();
  shared->set_quit();
  EXPECT_EQ(stuck.load(), 0);
}

// A session task that runs its ending once its token is cancelled.
asio::awaitable<void> session_until_cancelled(rt::CancellationToken session, std::shared_ptr<bool> ended) {
  co_await session.async_wait(asio::use_awaitable);
  *ended = true;
}
// A task that watches no token of the scope.
asio::awaitable<void> stubborn_task(rt::CancellationToken never) { co_await never.async_wait(asio::use_awaitable); }

asio::awaitable<void> end_sessions(HostSessions& sessions, std::chrono::milliseconds grace) {
  auto ending = sessions.end_all(grace);
  co_await std::move(ending);
}

TEST(HostSessionsTest, EndAllCancelsEverySessionItsCallsWithItAndAbortsWhatDoesNotEnd) {
  asio::io_context io;
  HostSessions sessions;
  const rt::CancellationToken session = sessions.session_token();
  const rt::CancellationToken voice = session.child();
  auto ended = std::make_shared<bool>(false);
  ASSERT_TRUE(sessions.start(io.get_executor(), session_until_cancelled(session, ended)));
  const rt::CancellationToken never;
  ASSERT_TRUE(sessions.start(io.get_executor(), stubborn_task(never)));
  EXPECT_EQ(sessions.running(), 2u);

  vtest::run(io, end_sessions(sessions, std::chrono::milliseconds(20)));
  EXPECT_TRUE(session.is_cancelled());
  EXPECT_TRUE(voice.is_cancelled());
  EXPECT_TRUE(*ended) << "the session ran its ending";
  EXPECT_FALSE(never.is_cancelled());
  EXPECT_EQ(sessions.running(), 0u) << "the stubborn task was aborted";

  EXPECT_TRUE(sessions.session_token().is_cancelled());
  EXPECT_FALSE(sessions.start(io.get_executor(), session_until_cancelled(sessions.session_token(), ended)));
}

}  // namespace
}  // namespace qx_host
