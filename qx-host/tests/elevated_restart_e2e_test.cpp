// The elevated restart from end to end, as on a desktop: a customer who is not root, with an X server and a
// PulseAudio server of their own (the X server lets in only holders of the customer's cookie, the sound server
// only the customer or a holder of theirs), runs the real program; a viewer asks for administrator rights, the
// customer agrees in the window, and the stand-in for pkexec, installed set-user-ID root as pkexec is, starts the
// program again as root with the environment pkexec leaves. The new window must come up on the same display,
// come back to the relay with its ticket and the same support number, carry a call through the customer's sound
// server and write its autostart entry into the customer's own folder; an elevated removal must answer in a box
// on that display. A private mount namespace holds the customer's passwd entry, /run/user, the system folders
// removal empties and the stand-in at /usr/bin/pkexec, so nothing of the machine changes.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "peers/relay.hpp"
#include "peers/viewer.hpp"
#include "platform/console_message.hpp"
#include "qx_host/elevated_restart.hpp"
#include "system_folder_mounts.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/mount_namespace.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::chrono::milliseconds LONG_WAIT = 60s;  // a guard, not a timing
constexpr std::string_view CUSTOMER = "vantreska-kim";

// This program again in a private mount namespace, running the one disabled test that `test` names; the system
// folders that removal empties are tmpfs there, as on the always-on road.
void expect_passes_inside(const std::string& test) {
  qx_host::test::expect_passes_over_system_folders("ElevatedRestartInside.DISABLED_" + test, std::chrono::seconds(250));
}

TEST(ElevatedRestart, TheElevatedWindowComesBackOnTheCustomersDesktop) {
  expect_passes_inside("TheElevatedWindowComesBackOnTheCustomersDesktop");
}

TEST(ElevatedRestart, TheElevatedUninstallAnswersOnTheCustomersDesktop) {
  expect_passes_inside("TheElevatedUninstallAnswersOnTheCustomersDesktop");
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry for every display (family FamilyWild, no number).
std::string wildcard_authority() {
  std::array<std::uint8_t, 16> cookie{};
  std::random_device random;
  for (auto& b : cookie) b = std::uint8_t(random());
  const auto counted = [](std::string_view bytes) {
    std::string out{char(bytes.size() >> 8), char(bytes.size() & 0xFF)};
    return out.append(bytes);
  };
  const std::string_view data(reinterpret_cast<const char*>(cookie.data()), cookie.size());
  return std::string("\xFF\xFF", 2) + counted("") + counted("") + counted("MIT-MAGIC-COOKIE-1") + counted(data);
}

std::string status_of(pid_t pid) { return vtest::read_file("/proc/" + std::to_string(pid) + "/status"); }

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb GREEN{11, 107, 87};  // the prompt's accept button

class ElevatedRestartInside : public ::testing::Test {
 protected:
  vtest::TempDir base{"vantreska-elevated"};
  uid_t uid = 0;
  fs::path home = base / "home";
  fs::path authority = home / ".Xauthority";
  fs::path runtime;
  fs::path program = base / "bin" / "vantreska";
  fs::path config = base / "vantreska.toml";
  std::optional<vtest::Child> xvfb;
  std::optional<vtest::Child> pulse;
  std::string display;
  std::unique_ptr<peers::Relay> relay;

  void SetUp() override {
    ASSERT_TRUE(vtest::in_own_mount_namespace());
    // The elevated program is no child of this test: made an orphan when the customer's window ends, it is
    // reaped here, by its pid, at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::chmod(base.path().c_str(), 0755);
    uid = free_uid();
    ASSERT_NO_FATAL_FAILURE(qx_host::test::mount_system_folders());
    ASSERT_NO_FATAL_FAILURE(add_customer());
    ASSERT_NO_FATAL_FAILURE(install_pkexec());
    ASSERT_NO_FATAL_FAILURE(start_display());
    ASSERT_NO_FATAL_FAILURE(start_sound());
    fs::create_directories(program.parent_path());
    fs::copy_file(VANTRESKA_EXE, program);
    ::chmod(program.c_str(), 0755);
    auto started = peers::Relay::start({});
    ASSERT_TRUE(started) << started.error().text;
    relay = std::move(*started);
    vtest::write_file(config, peers::host_config_toml(relay->address(), relay->fingerprint()), 0644);
  }

  // Whatever of the program is left, the elevated one above all, was made an orphan of this test's: it
  // ends by its pid, asked first.
  void TearDown() override {
    std::vector<pid_t> left = orphans();
    for (const pid_t pid : left) ::kill(pid, SIGTERM);
    const auto reaped = [&] {
      std::erase_if(left, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
      return left.empty();
    };
    if (vtest::eventually(reaped, LONG_WAIT)) return;
    for (const pid_t pid : left) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
    ADD_FAILURE() << "the program did not end when asked";
  }

  std::vector<pid_t> orphans() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = vtest::read_file(entry.path() / "stat");
      const auto after_name = stat.rfind(')');
      if (after_name == std::string::npos) continue;
      std::istringstream fields(stat.substr(after_name + 1));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      const pid_t pid = std::stoi(name);
      const bool server = (xvfb && xvfb->pid() == pid) || (pulse && pulse->pid() == pid);
      if (parent == ::getpid() && !server) found.push_back(pid);
    }
    return found;
  }

  static uid_t free_uid() {
    uid_t candidate = 4242;
    while (::getpwuid(candidate) != nullptr) ++candidate;
    return candidate;
  }

  // The customer's passwd entry, home and runtime folder, as a log-in leaves them.
  void add_customer() {
    fs::create_directories(home / "tmp");
    for (const auto& p : {home, home / "tmp"}) ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ::chmod(home.c_str(), 0700);
    const auto passwd = base / "passwd";
    vtest::write_file(passwd,
                      vtest::read_file("/etc/passwd") + std::string(CUSTOMER) + ":x:" + std::to_string(uid) + ":" +
                          std::to_string(uid) + "::" + home.string() + ":/bin/sh\n",
                      0644);
    ASSERT_EQ(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    // /run/user may not exist on this machine; the whole of /run is private here, and so is root's home, where
    // an elevated program that lost its caller would put its autostart entry.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(::mount("tmpfs", "/root", "tmpfs", 0, "mode=0700"), 0);
    runtime = fs::path("/run/user") / std::to_string(uid);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), uid, uid), 0);
    ::chmod(runtime.c_str(), 0700);
  }

  // The stand-in takes pkexec's place over /usr/bin, owned by root and set-user-ID as pkexec is.
  void install_pkexec() {
    const auto over = base / "bin-over";
    fs::create_directories(over);
    fs::copy_file(PKEXEC_STAND_IN, over / "pkexec");
    ASSERT_EQ(::chown((over / "pkexec").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((over / "pkexec").c_str(), 04755), 0);
    const std::string layers = "lowerdir=" + over.string() + ":/usr/bin";
    ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, layers.c_str()), 0) << std::strerror(errno);
  }

  Strings as_customer(Strings argv) const {
    const std::string id = std::to_string(uid);
    Strings wrapped{"setpriv",
                    "--reuid=" + id,
                    "--regid=" + id,
                    "--clear-groups",
                    "env",
                    "-i",
                    "HOME=" + home.string(),
                    "USER=" + std::string(CUSTOMER),
                    "PATH=/usr/bin:/bin",
                    "LANG=C.UTF-8",
                    "XDG_RUNTIME_DIR=" + runtime.string(),
                    "TMPDIR=" + (home / "tmp").string()};
    if (!display.empty()) wrapped.push_back("DISPLAY=" + display);
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }

  void start_display() {
    vtest::write_file(authority, wildcard_authority(), 0600);
    ASSERT_EQ(::chown(authority.c_str(), uid, uid), 0);
    xvfb.emplace(as_customer({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-auth", authority.string(),
                              "-screen", "0", "1280x1024x24"}));
    const auto shown = vtest::xvfb_display(*xvfb);
    ASSERT_TRUE(shown);
    display = *shown;
    const auto refused = vtest::run_process({"env", "DISPLAY=" + display, "XAUTHORITY=/dev/null", "xdpyinfo"});
    ASSERT_NE(refused.exit_code, 0) << "the server must let in only holders of its cookie";
    ASSERT_EQ(x({"xdpyinfo"}).exit_code, 0);
  }

  // The customer's sound server, as a desktop starts it: its socket in the runtime folder, the cookie in the
  // home, a microphone that hums and a speaker.
  void start_sound() {
    const auto script = home / "server.pa";
    vtest::write_file(script,
                      "load-module module-native-protocol-unix\n"
                      "load-module module-null-sink sink_name=spk rate=24000 channels=1\n"
                      "load-module module-sine-source source_name=mic rate=24000 frequency=440\n"
                      "set-default-sink spk\nset-default-source mic\n",
                      0644);
    pulse.emplace(as_customer({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-F", script.string()}));
    ASSERT_TRUE(vtest::eventually([&] { return vtest::run_process(as_customer({"pactl", "info"})).exit_code == 0; },
                                  LONG_WAIT));
    const auto root = vtest::run_process(
        {"env", "PULSE_SERVER=unix:" + (runtime / "pulse/native").string(), "PULSE_COOKIE=/dev/null", "pactl", "info"});
    ASSERT_NE(root.exit_code, 0) << "the server must let in only the customer and holders of their cookie";
  }

  // An X tool on the customer's display, run by the test.
  vtest::ProcessOutput x(Strings argv) const {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + display, "XAUTHORITY=" + authority.string()});
    return vtest::run_process(argv);
  }

  // The program's windows and boxes on the display, with the pid each names.
  std::vector<std::pair<std::string, pid_t>> windows() const {
    std::vector<std::pair<std::string, pid_t>> found;
    std::istringstream ids(x({"xdotool", "search", "--name", "^Vantreska$"}).out);
    for (std::string id; ids >> id;) {
      const auto pid = x({"xdotool", "getwindowpid", id}).out;
      if (!pid.empty()) found.emplace_back(id, pid_t(std::stol(pid)));
    }
    return found;
  }

  // Presses the prompt's accept button ("허용", "받기", "계속") in window `wid`, once it is armed.
  bool accept_prompt(const std::string& wid) {
    std::optional<std::pair<int, int>> button;
    if (!vtest::eventually([&] { return (button = green_run(wid)).has_value(); }, LONG_WAIT)) return false;
    std::this_thread::sleep_for(450ms);  // past the consent buttons' arming
    (void)x({"xdotool", "mousemove", "--window", wid, std::to_string(button->first + 60),
             std::to_string(button->second + 20)});
    (void)x({"xdotool", "click", "1"});
    return true;
  }

  // The left end of the first run of 100 pixels of the accept button's green, in what of the window is on
  // the screen.
  std::optional<std::pair<int, int>> green_run(const std::string& wid) const {
    const std::string ppm = x({"import", "-window", wid, "-depth", "8", "ppm:-"}).out;
    std::istringstream header(ppm);
    std::string magic;
    int w = 0, h = 0, top = 0;
    if (!(header >> magic >> w >> h >> top) || magic != "P6" || top != 255 || w <= 0 || h <= 0) return std::nullopt;
    const auto start = std::size_t(header.tellg()) + 1;
    if (ppm.size() != start + std::size_t(w) * h * 3) return std::nullopt;
    const auto* rgb = reinterpret_cast<const std::uint8_t*>(ppm.data()) + start;
    for (int y = 0; y < h; ++y) {
      int run = 0;
      for (int px = 0; px < w; ++px) {
        const auto* p = rgb + (std::size_t(y) * w + px) * 3;
        run = Rgb{p[0], p[1], p[2]} == GREEN ? run + 1 : 0;
        if (run == 100) return std::pair{px - 99, y};
      }
    }
    return std::nullopt;
  }

  std::string online_number() const {
    for (const auto& h : relay->hosts()) {
      if (h.online) return h.number;
    }
    return {};
  }
};

TEST_F(ElevatedRestartInside, DISABLED_TheElevatedWindowComesBackOnTheCustomersDesktop) {
  // The output goes to a file: the elevated program inherits it and outlives the customer's window.
  const auto log = home / "tmp" / "program.log";
  vtest::Child customer(as_customer({"sh", "-c", "exec \"$0\" \"$@\" >\"" + log.string() + "\" 2>&1", program.string(),
                                     "--config", config.string()}));
  const auto output = [&] { return "\n--- program output:\n" + vtest::read_file(log); };
  std::vector<std::pair<std::string, pid_t>> shown;
  ASSERT_TRUE(vtest::eventually([&] { return (shown = windows()).size() == 1; }, LONG_WAIT)) << output();
  const std::string first_window = shown[0].first;
  std::string number;
  ASSERT_TRUE(vtest::eventually([&] { return !(number = online_number()).empty(); }, LONG_WAIT));

  // A viewer with a session asks for administrator rights, and the customer agrees.
  const peers::RelayAccess access{relay->address(), relay->fingerprint()};
  auto request = peers::ViewerRequest::connect(access, peers::target::Number{number}, "김담당");
  ASSERT_TRUE(request) << request.error().text;
  ASSERT_TRUE(accept_prompt(first_window)) << output();
  ASSERT_TRUE(request->wait_for<peers::event::Bridged>(LONG_WAIT));
  ASSERT_TRUE(request->elevate());
  ASSERT_TRUE(accept_prompt(first_window)) << output();
  auto started = request->wait_for<peers::event::Notice>(LONG_WAIT);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->text, "상대방이 허락했습니다. 관리자 권한으로 다시 켜지면 저절로 다시 연결합니다.");
  ASSERT_TRUE(vtest::eventually(
      [&] {
        const auto state = status_of(customer.pid());
        return state.empty() || state.find("State:\tZ") != std::string::npos;
      },
      LONG_WAIT))
      << "the customer's window closes after handing over" << output();
  customer.finish(LONG_WAIT);
  EXPECT_EQ(customer.exit_code(), 0) << output();

  // A new window on the same display, of a process that runs as root.
  ASSERT_TRUE(
      vtest::eventually([&] { return (shown = windows()).size() == 1 && shown[0].first != first_window; }, LONG_WAIT))
      << "no elevated window came up" << output();
  const auto [window, elevated] = shown[0];
  const auto status = status_of(elevated);
  EXPECT_NE(status.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << status;

  // It comes back to the relay with its ticket and gets the same number again.
  std::vector<peers::HelloSeen> hellos;
  ASSERT_TRUE(vtest::eventually([&] { return (hellos = relay->hellos()).size() == 2; }, LONG_WAIT));
  const auto* again = std::get_if<proto::role::Attended>(&hellos[1].hello.role);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->resume) << output();
  EXPECT_EQ(again->resume->number, number);
  ASSERT_TRUE(vtest::eventually([&] { return online_number() == number; }, LONG_WAIT));
  EXPECT_EQ(relay->hosts().size(), 1u) << "the same number, not a new one";

  // A call in the elevated program reaches the customer's sound server: the microphone's hum comes through.
  auto caller = peers::ViewerRequest::connect(access, peers::target::Number{number}, "김담당");
  ASSERT_TRUE(caller) << caller.error().text;
  ASSERT_TRUE(accept_prompt(window)) << output();
  ASSERT_TRUE(caller->wait_for<peers::event::Bridged>(LONG_WAIT));
  ASSERT_TRUE(caller->sound(proto::VoiceMode::Call));
  ASSERT_TRUE(accept_prompt(window)) << output();
  ASSERT_TRUE(caller->wait_for<peers::event::VoiceOpened>(LONG_WAIT)) << "no call";
  bool hum = false;
  for (int chunk = 0; chunk < 100 && !hum; ++chunk) {
    const auto audio = caller->next_voice(LONG_WAIT);
    ASSERT_TRUE(audio) << "no audio";
    for (std::size_t i = 0; i + 1 < audio->size(); i += 2) {
      hum = hum || std::abs(std::int16_t((*audio)[i] | (*audio)[i + 1] << 8)) > 3000;
    }
  }
  EXPECT_TRUE(hum) << "the customer's microphone was not heard";

  // Ready for a reboot: the autostart entry is the customer's, in their own folder.
  ASSERT_TRUE(caller->prepare_restart());
  const auto entry = home / std::string(qx_host::RUN_ONCE_HOME_PATH);
  ASSERT_TRUE(vtest::eventually([&] { return fs::exists(entry); }, LONG_WAIT));
  struct stat st{};
  ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(vtest::read_file(entry).find("\"--again\" \"" + number + ":"), std::string::npos)
      << vtest::read_file(entry);
  EXPECT_FALSE(fs::exists("/root/.config/autostart/vantreska-again.desktop"));
}

// Removal asked for in the customer's session: the customer says yes, and the elevated program's answer is a
// box of root's on the customer's display, not a line on a standard error that nobody reads.
TEST_F(ElevatedRestartInside, DISABLED_TheElevatedUninstallAnswersOnTheCustomersDesktop) {
  if (!platform::installed_message_box_program()) GTEST_SKIP() << "neither zenity nor xmessage is installed";
  const auto log = home / "tmp" / "program.log";
  vtest::Child customer(
      as_customer({"sh", "-c", "exec \"$0\" \"$@\" >\"" + log.string() + "\" 2>&1", program.string(), "uninstall"}));
  const auto output = [&] { return "\n--- program output:\n" + vtest::read_file(log); };
  const auto box_of = [&](uid_t owner) {
    std::optional<std::string> box;
    const bool shown = vtest::eventually(
        [&] {
          for (const auto& [id, pid] : windows()) {
            const std::string id_line = "\nUid:\t" + std::to_string(owner) + "\t";
            if (status_of(pid).find(id_line) != std::string::npos) box = id;
          }
          return box.has_value();
        },
        LONG_WAIT);
    return shown ? box : std::nullopt;
  };
  const auto answer = [&](const std::string& box) {
    (void)x({"xdotool", "windowfocus", "--sync", box});
    (void)x({"xdotool", "key", "--clearmodifiers", "Return"});
  };

  const auto question = box_of(uid);
  ASSERT_TRUE(question) << "no question" << output();
  answer(*question);
  const auto result = box_of(0);
  ASSERT_TRUE(result) << "no box of root's" << output();
  answer(*result);
  customer.finish(LONG_WAIT);
  EXPECT_EQ(customer.exit_code(), 0) << output();
  for (const auto* text : {"Vantreska 상시 연결을 지웠습니다.", "지우지 못했습니다."}) {
    EXPECT_EQ(vtest::read_file(log).find(text), std::string::npos) << "the answer went to standard error" << output();
  }
}

}  // namespace
