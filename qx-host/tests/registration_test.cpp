#include "registration.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "peers/relay.hpp"
#include "support.hpp"
#include "texts.hpp"

namespace qx_host::test {
namespace {

const proto::SystemInfo PC_INFO{"desk-7", "Debian GNU/Linux 12", "kim", true, proto::MacAddress{2, 0, 0, 0, 0, 7}};

class Registration : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{1, "registration", {}}};
  std::atomic<int> described = 0;

  SystemInfoSource info_source() {
    return [this] {
      ++described;
      return PC_INFO;
    };
  }
  std::future<std::optional<RegistrationResult>> start(std::string server, std::string fingerprint, std::string code) {
    return start_on(runtime, register_device(Config{std::move(server), std::move(fingerprint)}, std::move(code),
                                             fast_net(runtime), info_source()));
  }
  static RegistrationResult result_of(std::future<std::optional<RegistrationResult>>& f) {
    EXPECT_EQ(f.wait_for(WAIT), std::future_status::ready);
    return std::move(*f.get());
  }
  static std::string text_of(const RegistrationResult& r) { return r ? "registered " + r->id : r.error(); }

  ~Registration() override { runtime.shutdown(0ms); }
};

// The relay's reply, scripted, against what register_device returns; every connection ends afterwards
// with nothing more written (no Pong for a Ping).
TEST_F(Registration, EachScriptedReplyGivesItsResultAndTheConnectionEnds) {
  const proto::Bytes32 secret{9, 8, 7};
  enum class Then { Reply, Close, Silence, Late };
  struct Case {
    const char* what;
    Then then;
    std::optional<proto::RelayMsg> reply;
    RegistrationResult want;
  };
  const auto no_reply = std::unexpected(std::string(texts::REGISTER_NO_REPLY));
  const Case cases[] = {
      {"registered, empty id", Then::Reply, proto::relay::DeviceRegistered{"", secret}, DeviceIdentity{"", secret}},
      {"outdated", Then::Reply, proto::relay::Outdated{}, std::unexpected(std::string(texts::RELAY_OUTDATED))},
      {"revoked", Then::Reply, proto::relay::Revoked{}, std::unexpected(std::string(texts::REGISTER_CODE_REFUSED))},
      {"busy", Then::Reply, proto::relay::Busy{}, no_reply},
      {"ping", Then::Reply, proto::relay::Ping{}, no_reply},
      {"assigned", Then::Reply, proto::relay::Assigned{"123456789", {}, "x"}, no_reply},
      {"close", Then::Close, std::nullopt, no_reply},
      {"silence", Then::Silence, std::nullopt, no_reply},
      {"late", Then::Late, proto::relay::DeviceRegistered{"late", secret}, no_reply},
  };
  ScriptedRelay relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = start(relay.address(), relay.fingerprint(), "ABCD-EFGH-JKLM");
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    auto hello = conn->read();
    ASSERT_TRUE(hello) << hello.error().text;
    EXPECT_EQ(*hello, proto::HostMsg(proto::host::Hello{2, proto::role::Register{"ABCD-EFGH-JKLM"}, PC_INFO}));
    switch (c.then) {
      case Then::Reply: ASSERT_TRUE(conn->send(*c.reply)); break;
      case Then::Close: conn->close(); break;
      case Then::Silence: break;
      case Then::Late:
        std::this_thread::sleep_for(fast_timings().register_reply + 100ms);
        conn->send(*c.reply);  // may fail: the host may have gone already
        break;
    }
    EXPECT_EQ(result_of(done), c.want);
    if (c.then != Then::Close) {
      EXPECT_TRUE(conn->ends_without_data());
    }
  }
}

TEST_F(Registration, AFailedPinSendsNeitherTheCodeNorTheDescription) {
  ScriptedRelay relay;
  relay.next(ScriptedRelay::Mode::OtherCert);
  auto done = start(relay.address(), relay.fingerprint(), "ABCD-EFGH-JKLM");
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(text_of(result_of(done)), texts::RELAY_PIN_FAILED);
  EXPECT_TRUE(conn->ends_without_data());
  EXPECT_EQ(described, 0);
}

TEST_F(Registration, ConnectFailuresKeepTheirOwnTexts) {
  ScriptedRelay relay;
  relay.next(ScriptedRelay::Mode::BlackHole);
  auto done = start(relay.address(), relay.fingerprint(), "ABCD-EFGH-JKLM");
  EXPECT_EQ(text_of(result_of(done)), texts::RELAY_CONNECT_TIMED_OUT);
  EXPECT_EQ(described, 0);
}

TEST_F(Registration, AgainstTheStandInRelayACodeWorksOnce) {
  auto relay = stand_in_relay();
  const std::string code = relay->issue_setup_code();
  auto first = start(relay->address(), relay->fingerprint(), code);
  auto identity = result_of(first);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_FALSE(identity->id.empty());
  EXPECT_NE(identity->secret, proto::Bytes32{});
  auto again = start(relay->address(), relay->fingerprint(), code);
  EXPECT_EQ(text_of(result_of(again)), texts::REGISTER_CODE_REFUSED);
  relay->misbehave(peers::Misbehaviour::ReplyBusy);
  auto busy = start(relay->address(), relay->fingerprint(), relay->issue_setup_code());
  EXPECT_EQ(text_of(result_of(busy)), texts::REGISTER_NO_REPLY);
  const auto hellos = relay->hellos();
  ASSERT_EQ(hellos.size(), 3u);
  EXPECT_EQ(hellos[0].hello.info, PC_INFO);
}

}  // namespace
}  // namespace qx_host::test
