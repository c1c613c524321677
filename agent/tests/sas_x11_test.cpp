// Ctrl+Alt+Del on an Xvfb of its own that wants a cookie: refused unless the agent is the service, the policy
// allows it and the console is known; otherwise the chord, pressed and released in reverse order, as
// `xinput test-xi2` sees it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/sas.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x_checks.hpp"

namespace agent {
namespace {

using platform::Hive;

constexpr std::string_view COOKIE = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct SasX11Test : ::testing::Test {
  vtest::TempDir dir;
  std::string server_auth = (dir / "server.auth").string();
  std::string client_auth = (dir / "client.auth").string();
  std::unique_ptr<vtest::Child> xvfb;
  std::string display;
  platform::FileRegistry reg{platform::RegistryFiles{dir / "hklm.json", dir / "hkcu.json"}};

  void SetUp() override {
    ASSERT_EQ(vtest::run_process({"xauth", "-f", server_auth, "add", ":0", "MIT-MAGIC-COOKIE-1", std::string(COOKIE)})
                  .exit_code,
              0);
    xvfb = std::make_unique<vtest::Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-auth", server_auth});
    const auto shown = vtest::xvfb_display(*xvfb);
    ASSERT_TRUE(shown) << shown.error();
    display = *shown;
    ASSERT_EQ(
        vtest::run_process({"xauth", "-f", client_auth, "add", display, "MIT-MAGIC-COOKIE-1", std::string(COOKIE)})
            .exit_code,
        0);
    // Only the session's own file may open the display.
    ::unsetenv("XAUTHORITY");
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  std::vector<std::string> tool(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + display, "XAUTHORITY=" + client_auth});
    return argv;
  }
  SasGate gate(bool service, bool with_cookie, bool console = true, std::optional<std::string> auth = std::nullopt) {
    platform::ConsoleSession session{display, std::nullopt, std::nullopt};
    if (with_cookie) session.xauthority = auth.value_or(client_auth);
    return SasGate{service, &reg, [session, console]() -> std::optional<platform::ConsoleSession> {
                     if (!console) return std::nullopt;
                     return session;
                   }};
  }
};

TEST_F(SasX11Test, TheChordGoesOutOnlyWhereThePolicyAllowsIt) {
  const std::string linked_auth = (dir / "linked.auth").string();
  std::filesystem::create_symlink(client_auth, linked_auth);
  vtest::Child probe(tool({"stdbuf", "-oL", "xinput", "test-xi2", "--root"}));
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    ASSERT_EQ(vtest::run_process(tool({"xdotool", "mousemove", std::to_string(10 + i % 2), "10"})).exit_code, 0);
    listening = probe.wait_for_line("EVENT type 6 (Motion)", std::chrono::milliseconds(100)).has_value();
  }
  ASSERT_TRUE(listening);

  struct Refusal {
    const char* what;
    std::optional<std::uint32_t> policy;
    SasGate gate;
    base::IoError error;
  };
  const Refusal refusals[] = {
      {"no policy", std::nullopt, gate(true, true), {base::IoKind::PermissionDenied, std::string(SAS_POLICY_OFF)}},
      {"policy 0", 0u, gate(true, true), {base::IoKind::PermissionDenied, std::string(SAS_POLICY_OFF)}},
      {"policy 2", 2u, gate(true, true), {base::IoKind::PermissionDenied, std::string(SAS_POLICY_OFF)}},
      {"not the service", 1u, gate(false, true), {base::IoKind::PermissionDenied, std::string(SAS_NOT_SERVICE)}},
      {"nobody at the console", 1u, gate(true, true, false), {base::IoKind::NotFound, std::string(SAS_NO_CONSOLE)}},
      {"without the cookie",
       1u,
       gate(true, false),
       {base::IoKind::NotConnected, "SendSAS: X 디스플레이를 열 수 없음: " + display}},
  };
  for (const auto& r : refusals) {
    if (r.policy) {
      ASSERT_EQ(reg.set_dword(Hive::LocalMachine, SAS_POLICY_KEY, SAS_POLICY_VALUE, *r.policy),
                platform::ERROR_SUCCESS);
    }
    const auto sent = send_sas_through(r.gate);
    ASSERT_FALSE(sent) << r.what;
    EXPECT_EQ(sent.error(), r.error) << r.what;
  }

  ASSERT_EQ(reg.set_dword(Hive::LocalMachine, SAS_POLICY_KEY, SAS_POLICY_VALUE, 1), platform::ERROR_SUCCESS);
  EXPECT_TRUE(send_sas_through(gate(true, true)));
  ASSERT_EQ(vtest::run_process(tool({"xdotool", "key", "b"})).exit_code, 0);  // the end mark
  for (int seen = 0; seen < 6; ++seen) ASSERT_TRUE(probe.wait_for_line("    detail: 56"));
  probe.terminate();
  const auto out = probe.finish();

  const int kbd =
      std::stoi(vtest::run_process(tool({"xinput", "list", "--id-only", "Virtual core XTEST keyboard"})).out);
  std::vector<vtest::XiEvent> expected;
  for (int k : {37, 64, 119}) expected.push_back({"KeyPress", k, kbd});
  for (int k : {119, 64, 37}) expected.push_back({"KeyRelease", k, kbd});
  expected.push_back({"KeyPress", 56, kbd});
  expected.push_back({"KeyRelease", 56, kbd});
  EXPECT_EQ(vtest::xi2_key_and_button_events(out), expected) << "one chord, none from the refusals";
}

}  // namespace
}  // namespace agent
