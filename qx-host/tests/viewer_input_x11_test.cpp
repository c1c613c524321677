// The stand-in viewer program's input and ctrl-alt-del through the relay, the host and its agent to the real
// helper on an Xvfb of its own: where the pointer lands, the keys the desktop holds afterwards, and the
// notice of a window-mode host that cannot send Ctrl+Alt+Del.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/helper_launcher.hpp"
#include "host_loop_support.hpp"
#include "peers/relay.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/x_checks.hpp"

namespace qx_host::test {
namespace {

constexpr milliseconds LONG_WAIT = 20s;  // a guard, not a timing

class ViewerInput : public ::testing::Test {
 protected:
  vtest::Child xvfb{{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "3840x1080x24"}};
  rt::Runtime runtime{rt::RuntimeOptions{2, "viewer-input", {}}};
  rt::CancellationToken token;
  std::unique_ptr<peers::Relay> relay = stand_in_relay();
  std::shared_ptr<HostShared> shared;
  std::optional<std::future<std::optional<std::monostate>>> loop;

  void SetUp() override {
    const auto display = vtest::use_xvfb_display(xvfb);
    ASSERT_TRUE(display) << display.error();
    shared = new_host_shared(Config{relay->address(), relay->fingerprint()}, mode::Attended{},
                             std::make_shared<agent::ChildLauncher>(VANTRESKA_EXE), [] {});
    stand_in_services(*shared->services);
    loop.emplace(start_on(runtime, run_host_loop(shared, token, runtime.handle(), stand_in_loop_options())));
  }
  ~ViewerInput() override {
    token.cancel();
    if (loop) (void)loop->wait_for(LONG_WAIT);
    runtime.shutdown(0ms);
  }

  std::string number() {
    std::string shown;
    EXPECT_TRUE(vtest::eventually(
        [&] {
          const auto st = shared->ui_snapshot().status;
          if (const auto* w = std::get_if<status::Waiting>(&st)) shown = w->number;
          return !shown.empty();
        },
        LONG_WAIT));
    std::erase(shown, ' ');
    return shown;
  }
  // Runs the viewer program with `command`, answering the PC's consent prompt; its output.
  std::string viewer(std::vector<std::string> command) {
    std::vector<std::string> argv{VIEWER_PROGRAM, "--relay", relay->address(), "--fingerprint", relay->fingerprint(),
                                  "--number",     number(),  "--name",         "Kim",           "--linger-ms",
                                  "500"};
    argv.insert(argv.end(), command.begin(), command.end());
    vtest::Child program(argv);
    EXPECT_TRUE(vtest::eventually([&] { return shared->ui_snapshot().prompt.has_value(); }, LONG_WAIT));
    shared->answer_consent(true);
    auto out = program.finish(LONG_WAIT);
    EXPECT_EQ(program.exit_code(), 0) << out;
    return out;
  }
};

TEST_F(ViewerInput, TheScriptReachesTheDesktopAndCtrlAltDelIsRefusedInWindowMode) {
  (void)viewer({"input", "--script", "move 65535 65535; keydown 0x1d; keydown 0x38 ext; key 0x1e"});
  EXPECT_TRUE(vtest::eventually([] { return vtest::pointer_location() == "3839,1079"; })) << vtest::pointer_location();
  // The viewer left holding Ctrl and right Alt: both were let go for it.
  EXPECT_TRUE(vtest::eventually([] { return vtest::xtest_key_is(37, "up") && vtest::xtest_key_is(108, "up"); }));

  const auto refused = viewer({"ctrl-alt-del"});
  EXPECT_NE(refused.find("notice: Ctrl+Alt+Del을 보내지 못했습니다(서비스로 설치된 에이전트에서만 됩니다)"),
            std::string::npos)
      << refused;
}

}  // namespace
}  // namespace qx_host::test
