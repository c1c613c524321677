// A viewer's input through the agent and the real helper into an Xvfb of its own: the pointer where xdotool
// finds it, a key held by a viewer let go when the viewer leaves, Ctrl+Alt+Del refused by the policy with the
// viewer's notice, and the input lock refused while another client holds the devices.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "agent/helper_launcher.hpp"
#include "agent/sas.hpp"
#include "agent/screen_session.hpp"
#include "agent_harness.hpp"
#include "screen/screen_texts.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/x_checks.hpp"

namespace agent {
namespace {

using testing::AgentHarness;
using testing::TestClient;
namespace video = proto::video;
using namespace proto::input;

bool screen_answer(const proto::VideoMsg& m) {
  return std::holds_alternative<video::Unavailable>(m) || std::holds_alternative<video::StreamStart>(m);
}
bool notice(const proto::VideoMsg& m) { return std::holds_alternative<video::Notice>(m); }
bool locked_state(const proto::VideoMsg& m) {
  const auto* p = std::get_if<video::PrivacyState>(&m);
  return p && p->lock;
}

// Reads Video messages until one satisfies `wanted`; nullopt when the connection ends first.
asio::awaitable<std::optional<proto::VideoMsg>> read_video_until(TestClient& client,
                                                                 bool (*wanted)(const proto::VideoMsg&)) {
  for (;;) {
    auto frame = co_await client.read();
    if (!frame) co_return std::nullopt;
    if (frame->channel != proto::Channel::Video) continue;
    auto msg = proto::decode_video_msg(frame->payload);
    if (msg && wanted(*msg)) co_return std::move(*msg);
  }
}

asio::awaitable<bool> send_inputs(TestClient& client, std::vector<proto::InputMsg> events) {
  for (const auto& e : events) {
    const auto payload = proto::encode_input_msg(e);
    const bool sent = co_await client.send_frame(proto::Channel::Input, payload);
    if (!sent) co_return false;
  }
  co_return true;
}

// The agent with the real helper on an Xvfb of its own, and one viewer watching its screen.
struct ScreenInputX11 : ::testing::Test {
  vtest::Child xvfb{{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "3840x1080x24"}};
  std::expected<std::string, std::string> display = vtest::use_xvfb_display(xvfb);
  AgentHarness agent;
  vtest::TempDir policy_dir;
  platform::FileRegistry policy{platform::RegistryFiles{policy_dir / "hklm.json", policy_dir / "hkcu.json"}};
  std::optional<TestClient> client;

  void SetUp() override {
    ASSERT_TRUE(display) << display.error();
    const platform::ConsoleSession console{*display, std::nullopt, std::nullopt};
    agent.shared().screen = start_screen_session(ScreenSessionSetup{
        .executor = agent.runtime().executor(),
        .launcher = std::make_shared<ChildLauncher>(VANTRESKA_EXE),
        .send_sas =
            [this, console] {
              return send_sas_through(SasGate{true, &policy, [console] { return std::optional(console); }});
            },
    });
    agent.start();
    const bool watching = agent.run([&]() -> asio::awaitable<bool> {
      client = co_await testing::logged_in_client(agent.endpoint());
      if (!client) co_return false;
      const auto start = proto::encode_video_msg(video::StartView{});
      (void)co_await client->send_frame(proto::Channel::Video, start);
      // The helper is up once its capture answers (this desktop's capture is unavailable or streams).
      auto first = co_await read_video_until(*client, screen_answer);
      co_return first.has_value();
    });
    ASSERT_TRUE(watching);
  }
  void TearDown() override {
    client.reset();
    agent.shared().screen.reset();
  }
  std::optional<proto::VideoMsg> send_and_read(std::vector<proto::InputMsg> events, proto::VideoMsg* control,
                                               bool (*wanted)(const proto::VideoMsg&)) {
    return agent.run([&]() -> asio::awaitable<std::optional<proto::VideoMsg>> {
      if (control) {
        const auto payload = proto::encode_video_msg(*control);
        const bool sent = co_await client->send_frame(proto::Channel::Video, payload);
        if (!sent) co_return std::nullopt;
      }
      const bool sent = co_await send_inputs(*client, events);
      if (!sent) co_return std::nullopt;
      auto answer = co_await read_video_until(*client, wanted);
      co_return answer;
    });
  }
};

TEST_F(ScreenInputX11, ViewerInputReachesTheDesktopAndIsLetGoWhenTheViewerLeaves) {
  const std::vector<proto::InputMsg> corner{MouseMove{65535, 65535}};
  ASSERT_TRUE(agent.run([&] { return send_inputs(*client, corner); }));
  EXPECT_TRUE(vtest::eventually([] { return vtest::pointer_location() == "3839,1079"; })) << vtest::pointer_location();

  // Ctrl held while Ctrl+Alt+Del is refused: the viewer hears why, and nothing more is pressed.
  const auto told = send_and_read({Key{0x1D, false, 0xA2, true}, CtrlAltDel{}}, nullptr, notice);
  ASSERT_TRUE(told);
  EXPECT_EQ(std::get<video::Notice>(*told).text, screen::SAS_FAILED_NOTICE);
  EXPECT_TRUE(vtest::eventually([] { return vtest::xtest_key_is(37, "down"); }));
  EXPECT_TRUE(vtest::xtest_key_is(64, "up") && vtest::xtest_key_is(119, "up"));

  client.reset();  // the viewer goes without letting go
  EXPECT_TRUE(vtest::eventually([] { return vtest::xtest_key_is(37, "up"); })) << "released for the viewer that left";
}

TEST_F(ScreenInputX11, TheLockIsRefusedWhileAnotherHoldsTheDevicesAndEndsWithTheLastViewer) {
  vtest::Child holder({INPUT_LOCK_HOLDER});
  ASSERT_EQ(holder.wait_for_line("locked"), "locked 1");
  proto::VideoMsg lock = video::SetPrivacy{false, true};
  const auto refused = send_and_read({}, &lock, notice);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<video::Notice>(*refused).text,
            "서버의 키보드 · 마우스를 잠그지 못했습니다(관리자 권한이 필요합니다)");

  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  holder.finish();
  ASSERT_TRUE(vtest::eventually([] { return vtest::xinput_attachment("Xvfb mouse") == "slave  pointer"; }));
  ASSERT_TRUE(send_and_read({}, &lock, locked_state));
  EXPECT_EQ(vtest::xinput_attachment("Xvfb mouse"), "floating slave");
  EXPECT_EQ(vtest::xinput_attachment("Xvfb keyboard"), "floating slave");

  client.reset();  // nobody watches any more: nothing may stay locked
  EXPECT_TRUE(vtest::eventually([] { return vtest::xinput_attachment("Xvfb keyboard") == "slave  keyboard"; }));
  EXPECT_EQ(vtest::xinput_attachment("Xvfb mouse"), "slave  pointer");
}

}  // namespace
}  // namespace agent
