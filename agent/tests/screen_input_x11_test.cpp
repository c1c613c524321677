// A viewer's input through the agent and the real helper into an Xvfb of its own: the pointer where xdotool
// finds it, a key held by a viewer let go when the viewer leaves, and Ctrl+Alt+Del refused by the policy with
// the viewer's notice.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "agent/helper_launcher.hpp"
#include "agent/sas.hpp"
#include "agent/screen_session.hpp"
#include "agent_harness.hpp"
#include "screen/screen_texts.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace agent {
namespace {

using testing::AgentHarness;
using testing::TestClient;
namespace video = proto::video;
using namespace proto::input;

std::string pointer_location() {
  const auto out = vtest::run_process({"xdotool", "getmouselocation"}).out;
  static const std::regex xy(R"(x:(-?\d+) y:(-?\d+))");
  std::smatch m;
  return std::regex_search(out, m, xy) ? m[1].str() + "," + m[2].str() : out;
}

bool ctrl_is(std::string_view state) {
  const auto out = vtest::run_process({"xinput", "query-state", "Virtual core XTEST keyboard"}).out;
  return out.find("key[37]=" + std::string(state)) != std::string::npos;
}

bool screen_answer(const proto::VideoMsg& m) {
  return std::holds_alternative<video::Unavailable>(m) || std::holds_alternative<video::StreamStart>(m);
}
bool notice(const proto::VideoMsg& m) { return std::holds_alternative<video::Notice>(m); }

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

TEST(ScreenInputX11, ViewerInputReachesTheDesktopAndIsLetGoWhenTheViewerLeaves) {
  vtest::Child xvfb({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "3840x1080x24"});
  const auto display = vtest::xvfb_display(xvfb);
  ASSERT_TRUE(display);
  ::setenv("DISPLAY", display->c_str(), 1);

  AgentHarness agent;
  vtest::TempDir policy_dir;
  platform::FileRegistry policy(platform::RegistryFiles{policy_dir / "hklm.json", policy_dir / "hkcu.json"});
  const platform::ConsoleSession console{*display, std::nullopt, std::nullopt};
  agent.shared().screen = start_screen_session(ScreenSessionSetup{
      .executor = agent.runtime().executor(),
      .launcher = std::make_shared<ChildLauncher>(VANTRESKA_EXE),
      .send_sas = [&] { return send_sas_through(SasGate{true, &policy, [&] { return std::optional(console); }}); },
  });
  agent.start();

  std::optional<TestClient> client;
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

  const std::vector<proto::InputMsg> corner{MouseMove{65535, 65535}};
  ASSERT_TRUE(agent.run([&] { return send_inputs(*client, corner); }));
  EXPECT_TRUE(vtest::eventually([] { return pointer_location() == "3839,1079"; })) << pointer_location();

  // Ctrl held while Ctrl+Alt+Del is refused: the viewer hears why, and nothing more is pressed.
  const std::vector<proto::InputMsg> chord{Key{0x1D, false, 0xA2, true}, CtrlAltDel{}};
  const auto told = agent.run([&]() -> asio::awaitable<std::optional<proto::VideoMsg>> {
    const bool sent = co_await send_inputs(*client, chord);
    if (!sent) co_return std::nullopt;
    auto answer = co_await read_video_until(*client, notice);
    co_return answer;
  });
  ASSERT_TRUE(told);
  EXPECT_EQ(std::get<video::Notice>(*told).text, screen::SAS_FAILED_NOTICE);
  EXPECT_TRUE(vtest::eventually([] { return ctrl_is("down"); }));

  client.reset();  // the viewer goes without letting go
  EXPECT_TRUE(vtest::eventually([] { return ctrl_is("up"); })) << "released for the viewer that left";
  agent.shared().screen.reset();
}

}  // namespace
}  // namespace agent
