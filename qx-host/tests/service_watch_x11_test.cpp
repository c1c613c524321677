// The always-on PC watched from end to end: an X server run as `nobody` with a cookie of its own shows one
// colour; the installed service, started by the stand-in service manager, lets a viewer in through the stand-in
// relay without asking anybody, starts the real helper as root in that display, and the viewer decodes the
// colour. Stopping the service ends the helper; removal leaves nothing running. The system folders and the
// X socket folder are tmpfs in a private mount namespace, so the service finds this display and no other.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <random>

#include "peers/viewer.hpp"
#include "peers/watch.hpp"
#include "service_road.hpp"

namespace qx_host::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds LONG_WAIT = 30s;  // a guard, not a timing

constexpr int SCREEN_W = 640, SCREEN_H = 480;
constexpr std::array<int, 3> COLOUR{0x30, 0x80, 0xE0};
const std::string INSTALLED = "/opt/Vantreska/vantreska";

TEST(ServiceWatch, InsideAPrivateMountNamespace) {
  road::expect_passes_inside_a_mount_namespace("ServiceWatchInside.*");
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry for every display (family FamilyWild, no number).
std::string wildcard_authority(const std::array<std::uint8_t, 16>& cookie) {
  const auto counted = [](std::string_view bytes) {
    std::string out{char(bytes.size() >> 8), char(bytes.size() & 0xFF)};
    return out.append(bytes);
  };
  const std::string_view data(reinterpret_cast<const char*>(cookie.data()), cookie.size());
  return std::string("\xFF\xFF", 2) + counted("") + counted("") + counted("MIT-MAGIC-COOKIE-1") + counted(data);
}

std::vector<std::string> nul_separated(const std::string& block) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] != '\0') continue;
    parts.push_back(block.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

struct Running {
  pid_t pid = 0;
  std::vector<std::string> argv;
};

// The processes whose program is the installed executable.
std::vector<Running> installed_processes() {
  std::vector<Running> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto argv = nul_separated(vtest::read_file(entry.path() / "cmdline"));
    if (argv.empty() || argv[0] != INSTALLED) continue;
    found.push_back(Running{pid_t(std::stoi(name)), std::move(argv)});
  }
  return found;
}

std::optional<pid_t> helper_pid() {
  for (const auto& p : installed_processes()) {
    if (p.argv.size() >= 2 && p.argv[1] == "helper") return p.pid;
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) {
  const auto status = vtest::read_file("/proc/" + std::to_string(pid) + "/status");
  return status.empty() || status.find("State:\tZ") != std::string::npos;
}

class ServiceWatchInside : public road::ServiceRoadTest {
 protected:
  const fs::path authority = "/var/lib/x-console/Xauthority";
  std::optional<vtest::Child> xvfb;
  std::string display;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceRoadTest::SetUp());
    // Only this test's display is seen here; the lock files in /tmp still keep its number apart from others'.
    fs::create_directories("/tmp/.X11-unix");
    ASSERT_EQ(::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777"), 0);
    // A service has no display of its own: it must find the console's.
    ::unsetenv("DISPLAY");
    ::unsetenv("XAUTHORITY");

    // The console user's server and cookie, as a display manager leaves them.
    fs::create_directories(authority.parent_path());
    std::array<std::uint8_t, 16> cookie{};
    std::random_device random;
    for (auto& b : cookie) b = std::uint8_t(random());
    vtest::write_file(authority, wildcard_authority(cookie), 0600);
    ASSERT_EQ(::chown(authority.c_str(), 65534, 65534), 0);
    xvfb.emplace(std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "Xvfb",
                                          "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-auth",
                                          authority.string(), "-screen", "0",
                                          std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24"});
    const auto shown = vtest::xvfb_display(*xvfb);
    ASSERT_TRUE(shown) << shown.error();
    display = *shown;

    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02X%02X%02X", COLOUR[0], COLOUR[1], COLOUR[2]);
    const auto painted = vtest::run_process(
        {"env", "DISPLAY=" + display, "XAUTHORITY=" + authority.string(), "xsetroot", "-solid", colour});
    ASSERT_EQ(painted.exit_code, 0) << painted.err;
    const auto refused =
        vtest::run_process({"env", "DISPLAY=" + display, "XAUTHORITY=/dev/null", "xsetroot", "-solid", "black"});
    ASSERT_NE(refused.exit_code, 0) << "the server must let in only holders of its cookie";
  }

  void TearDown() override {
    if (!xvfb) return;
    const pid_t pid = xvfb->pid();
    xvfb->terminate();
    (void)xvfb->finish(LONG_WAIT);
    EXPECT_TRUE(process_gone(pid));
  }
};

TEST_F(ServiceWatchInside, DISABLED_AViewerSeesTheConsoleScreenWithoutAPrompt) {
  const auto installed = install_service(road_config(), code, system);
  ASSERT_TRUE(installed) << installed.error() << manager->events();
  const auto device = registered_device();
  ASSERT_TRUE(device);
  ASSERT_TRUE(vtest::eventually([&] { return online(*device); }, LONG_WAIT)) << manager->events();

  // Nobody sits at the PC to answer: the first word from the relay is the bridge itself.
  auto request = peers::ViewerRequest::connect(peers::RelayAccess{relay->address(), relay->fingerprint()},
                                               peers::target::Device{*device}, "Kim");
  ASSERT_TRUE(request) << request.error().text;
  auto first = request->next_event(LONG_WAIT);
  ASSERT_TRUE(first) << manager->events();
  const auto* bridged = std::get_if<peers::event::Bridged>(&*first);
  ASSERT_NE(bridged, nullptr) << "event " << first->index() << "\n" << manager->events();
  EXPECT_EQ(bridged->bridge.user, "Kim");
  auto agent = peers::AgentSession::open(bridged->bridge, "Kim");
  ASSERT_TRUE(agent) << agent.error().text << manager->events();

  const auto watched = peers::watch_screen(*agent, peers::WatchOptions{.duration = 3s});
  ASSERT_TRUE(watched) << watched.error().text << manager->events();
  for (const auto& u : watched->unavailable) ADD_FAILURE() << "unavailable: " << u.message << "\n" << manager->events();
  EXPECT_TRUE(watched->decode_errors.empty());
  ASSERT_TRUE(watched->last_picture) << manager->events();
  const auto& picture = *watched->last_picture;
  ASSERT_EQ(picture.width, std::uint32_t(SCREEN_W));
  ASSERT_EQ(picture.height, std::uint32_t(SCREEN_H));
  // The whole screen below the indicator's band at the top is the console's colour: no box or window
  // came up on it.
  for (std::uint32_t y = SCREEN_H / 4; y < std::uint32_t(SCREEN_H); y += 16) {
    for (std::uint32_t x = 0; x < std::uint32_t(SCREEN_W); x += 16) {
      const auto rgb = picture.rgb_at(x, y);
      for (int i = 0; i < 3; ++i) ASSERT_NEAR(rgb[i], COLOUR[i], 6) << x << "," << y << " channel " << i;
    }
  }

  // The helper runs as root in the console's display, with the console user's cookie.
  const auto helper = helper_pid();
  ASSERT_TRUE(helper) << manager->events();
  const auto env = nul_separated(vtest::read_file("/proc/" + std::to_string(*helper) + "/environ"));
  EXPECT_EQ(std::count(env.begin(), env.end(), "DISPLAY=" + display), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "XAUTHORITY=" + authority.string()), 1);
  EXPECT_NE(vtest::read_file("/proc/" + std::to_string(*helper) + "/status").find("\nUid:\t0\t"), std::string::npos);
  EXPECT_EQ(request->next_event(0ms).has_value(), false) << "nothing but the bridge came from the PC's side";

  // Stopping the service while the viewer still watches ends the helper with it.
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(*helper); }, LONG_WAIT));
  EXPECT_TRUE(agent->wait_closed(LONG_WAIT));

  const auto removed = uninstall_service(system);
  ASSERT_TRUE(removed) << removed.error();
  expect_nothing_installed();
  EXPECT_TRUE(vtest::eventually([] { return installed_processes().empty(); }, LONG_WAIT));
}

}  // namespace
}  // namespace qx_host::service
