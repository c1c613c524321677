// The real vantreska window under an X server of the test's own, against the stand-in relay and viewer,
// driven with xdotool and checked with xwininfo, xprop and the window's own pixels.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "peers/relay.hpp"
#include "peers/viewer.hpp"
#include "qx_host/elevated_restart.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb GREEN{11, 107, 87};
// Text is antialiased on white: its pixels are judged by their hue, not by the exact colour.
bool greenish(Rgb c) { return c.g > c.r + 40 && c.g > c.b + 10; }
bool reddish(Rgb c) { return c.r > c.g + 60 && c.r > c.b + 60; }

class Display {
 public:
  Display() : xvfb_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}) {
    auto shown = vtest::xvfb_display(xvfb_);
    if (shown)
      name_ = std::move(*shown);
    else
      why_none_ = std::move(shown.error());
  }
  // Empty when the server named no display; why_none() then says what it did instead.
  const std::string& name() const { return name_; }
  const std::string& why_none() const { return why_none_; }
  void end_server() { xvfb_.terminate(); }
  vtest::ProcessOutput run(Strings argv, std::string_view input = {}) const {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + name_});
    return vtest::run_process(argv, input);
  }

 private:
  vtest::Child xvfb_;
  std::string name_;
  std::string why_none_;
};

struct Image {
  int width = 0, height = 0;
  std::string rgb;
  bool is(int x, int y, Rgb c) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (std::size_t(y) * width + x) * 3;
    return p[0] == c.r && p[1] == c.g && p[2] == c.b;
  }
  Rgb at(int x, int y) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (std::size_t(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
  std::size_t count(bool (*kind)(Rgb)) const {
    std::size_t n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += kind(at(x, y));
    return n;
  }
  // The left end of the first row run of at least `length` pixels of colour `c`.
  std::optional<std::pair<int, int>> run_of(Rgb c, int length) const {
    for (int y = 0; y < height; ++y) {
      int run = 0;
      for (int x = 0; x < width; ++x) {
        run = is(x, y, c) ? run + 1 : 0;
        if (run == length) return std::pair{x - length + 1, y};
      }
    }
    return std::nullopt;
  }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << display.why_none();
    auto started = peers::Relay::start({});
    ASSERT_TRUE(started) << started.error().text;
    relay = std::move(*started);
    vtest::write_file(config, peers::host_config_toml(relay->address(), relay->fingerprint()));
  }

  std::unique_ptr<vtest::Child> start(Strings args, const std::string& exe = VANTRESKA_EXE) {
    Strings argv{"env", "DISPLAY=" + display.name(), "TMPDIR=" + tmp.path().string(), exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<vtest::Child>(argv);
  }

  std::string window_id() {
    auto found = display.run({"xdotool", "search", "--sync", "--name", "^Vantreska$"});
    std::istringstream lines(found.out);
    std::string id;
    lines >> id;
    return id;
  }

  std::pair<int, int> size(const std::string& wid) {
    const auto info = display.run({"xwininfo", "-id", wid}).out;
    auto field = [&](std::string_view name) {
      const auto at = info.find(name);
      return at == std::string::npos ? -1 : std::stoi(info.substr(at + name.size()));
    };
    return {field("Width: "), field("Height: ")};
  }

  Image shot(const std::string& wid) {
    const auto [w, h] = size(wid);
    Image image{w, h, display.run({"import", "-window", wid, "-depth", "8", "rgb:-"}).out};
    if (image.rgb.size() != std::size_t(w) * h * 3) image.rgb.assign(std::size_t(w) * h * 3, '\0');
    return image;
  }

  void click(const std::string& wid, int x, int y) {
    (void)display.run({"xdotool", "mousemove", "--window", wid, std::to_string(x), std::to_string(y)});
    (void)display.run({"xdotool", "click", "1"});
  }

  std::string waiting_number() {
    std::string number;
    EXPECT_TRUE(vtest::eventually([&] {
      for (const auto& h : relay->hosts()) {
        if (h.online) number = h.number;
      }
      return !number.empty();
    }));
    return number;
  }

  // Everything in TMPDIR but the configuration.
  Strings others() const {
    Strings names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path() != config) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The program with one viewer bridged to its agent, so that the agent's folder exists.
  struct Bridged {
    std::unique_ptr<vtest::Child> program;
    std::optional<peers::ViewerRequest> request;
    std::optional<peers::AgentSession> agent;
  };
  Bridged bridged_program() {
    Bridged b;
    b.program = start({"--config", config.string()});
    const std::string wid = window_id();
    EXPECT_FALSE(wid.empty());
    const std::string number = waiting_number();
    auto request = peers::ViewerRequest::connect({relay->address(), relay->fingerprint()},
                                                 peers::target::Number{number}, "김담당");
    EXPECT_TRUE(request) << request.error().text;
    if (!request) return b;
    b.request.emplace(std::move(*request));
    std::optional<std::pair<int, int>> button;
    EXPECT_TRUE(vtest::eventually([&] { return (button = shot(wid).run_of(GREEN, 100)).has_value(); }));
    if (!button) return b;
    std::this_thread::sleep_for(450ms);  // past the consent buttons' arming
    click(wid, button->first + 60, button->second + 20);
    auto bridged = b.request->wait_for<peers::event::Bridged>(20s);
    EXPECT_TRUE(bridged) << "no bridge after an armed click";
    if (!bridged) return b;
    auto agent = peers::AgentSession::open(bridged->bridge, "김담당");
    EXPECT_TRUE(agent) << agent.error().text;
    if (agent) b.agent.emplace(std::move(*agent));
    EXPECT_EQ(others().size(), 1u) << "the agent's folder is made in TMPDIR";
    return b;
  }

  Display display;
  vtest::TempDir tmp;
  std::unique_ptr<peers::Relay> relay;
  std::filesystem::path config = tmp / "vantreska.toml";
};

TEST_F(WindowTest, WaitingPromptArmingBridgeChatAndClose) {
  auto program = start({"--config", config.string()});
  const std::string wid = window_id();
  ASSERT_FALSE(wid.empty());
  EXPECT_EQ(size(wid), (std::pair{460, 230}));
  const auto hints = display.run({"xprop", "-id", wid, "WM_NORMAL_HINTS", "WM_NAME"}).out;
  EXPECT_NE(hints.find("minimum size: 460 by 230"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 460 by 230"), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Vantreska\""), std::string::npos) << hints;

  const std::string number = waiting_number();
  ASSERT_EQ(number.size(), 9u);
  // The grouped number in the accent green.
  EXPECT_TRUE(vtest::eventually([&] { return shot(wid).count(greenish) > 2000; })) << "no green number";

  auto request =
      peers::ViewerRequest::connect({relay->address(), relay->fingerprint()}, peers::target::Number{number}, "김담당");
  ASSERT_TRUE(request) << request.error().text;

  // The prompt's accept button: a green box, the only long run of green pixels.
  std::optional<std::pair<int, int>> button;
  auto last_without = std::chrono::steady_clock::now();
  ASSERT_TRUE(vtest::eventually([&] {
    const auto before = std::chrono::steady_clock::now();
    button = shot(wid).run_of(GREEN, 100);
    if (!button) last_without = before;
    return button.has_value();
  }));
  const int bx = button->first + 60;
  const int by = button->second + 20;
  click(wid, bx, by);
  if (std::chrono::steady_clock::now() - last_without < 350ms) {
    EXPECT_FALSE(request->wait_for<peers::event::Bridged>(700ms)) << "a click before arming was taken";
  } else {
    std::cerr << "the early click came too late to be early; not checked\n";
  }
  std::this_thread::sleep_for(450ms);
  // A late first click was armed and taken; clicking again would hit what the session screen has there.
  if (shot(wid).run_of(GREEN, 100)) click(wid, bx, by);
  auto bridged = request->wait_for<peers::event::Bridged>(20s);
  ASSERT_TRUE(bridged) << "no bridge after an armed click";
  auto agent = peers::AgentSession::open(bridged->bridge, "김담당");
  ASSERT_TRUE(agent) << agent.error().text;
  EXPECT_TRUE(vtest::eventually([&] { return size(wid) == std::pair{460, 520}; }));
  EXPECT_EQ(others().size(), 1u) << "the agent's folder is made in TMPDIR";
  const auto folder = others();
  ASSERT_EQ(folder.size(), 1u);
  // The folder names its owner, so a later start can tell it was abandoned.
  std::ifstream owner(tmp / folder[0] / "owner");
  pid_t owner_pid = 0;
  owner >> owner_pid;
  EXPECT_EQ(owner_pid, program->pid());

  // A line typed and sent with Enter reaches the viewer.
  click(wid, 230, 475);
  (void)display.run({"xdotool", "type", "--delay", "10", "hello there"});
  (void)display.run({"xdotool", "key", "Return"});
  auto chat = request->wait_for<peers::event::Chat>(10s);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "hello there");

  // A 700-character paste is cut to 600.
  vtest::Child clipboard({"env", "DISPLAY=" + display.name(), "xclip", "-quiet", "-selection", "clipboard"});
  ASSERT_TRUE(clipboard.write_stdin(std::string(700, 'x')));
  clipboard.close_stdin();
  ASSERT_TRUE(vtest::eventually(
      [&] { return display.run({"xclip", "-o", "-selection", "clipboard"}).out == std::string(700, 'x'); }));
  // The window takes keys in order and fetches the pasted text within the frame of the ctrl+v.
  (void)display.run({"xdotool", "key", "ctrl+v"});
  (void)display.run({"xdotool", "key", "Return"});
  chat = request->wait_for<peers::event::Chat>(10s);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, std::string(600, 'x'));

  // Closed the way a window manager closes it: exit code 0 and no agent folder left behind.
  const auto deleted = display.run({"/usr/bin/python3", WM_DELETE_SCRIPT, wid});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  program->finish(10s);
  EXPECT_EQ(program->exit_code(), 0);
  EXPECT_EQ(others(), Strings{});
}

// A desktop logout ends the program with a signal: each one closes as the window's close does, with
// exit code 0 and the agent's folder (the viewers' password hashes) removed.
// The viewer program asks for the PC and, each time the user lets it in, blanks the screen while it watches,
// hands its clipboard text to the desktop, or prints the text the user copies.
TEST_F(WindowTest, TheViewerProgramBlanksTheScreenAndCarriesTheClipboardBothWays) {
  auto program = start({"--config", config.string()});
  const std::string wid = window_id();
  ASSERT_FALSE(wid.empty());
  const auto viewer = [&](Strings command) {
    Strings argv{VIEWER_PROGRAM, "--relay",        relay->address(), "--fingerprint", relay->fingerprint(),
                 "--number",     waiting_number(), "--name",         "김담당",        "--wait-ms",
                 "20000"};
    argv.insert(argv.end(), command.begin(), command.end());
    return std::make_unique<vtest::Child>(argv);
  };
  const auto let_in = [&] {
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(vtest::eventually([&] { return (button = shot(wid).run_of(GREEN, 100)).has_value(); }));
    std::this_thread::sleep_for(450ms);  // past the consent buttons' arming
    click(wid, button->first + 60, button->second + 20);
  };
  const auto blanked = [&] {
    return display.run({"xwininfo", "-root", "-tree"}).out.find("\"Vantreska 화면 가리기\": ()  1024x768+0+0") !=
           std::string::npos;
  };

  auto blanking = viewer({"privacy", "on", "--seconds", "3"});
  let_in();
  const auto answer = blanking->wait_for_line("blank ");
  ASSERT_TRUE(answer) << blanking->finish();
  EXPECT_EQ(*answer, "blank on, lock off");
  EXPECT_TRUE(vtest::eventually(blanked)) << "over the whole screen";
  blanking->finish();
  EXPECT_EQ(blanking->exit_code(), 0);
  EXPECT_TRUE(vtest::eventually([&] { return !blanked(); })) << "lifted once nobody watches";

  // The text lives with the helper, so it is read while the viewer still watches.
  auto setting = viewer({"clipboard", "set", "가나다", "--seconds", "30"});
  let_in();
  EXPECT_TRUE(vtest::eventually([&] {
    const auto pasted = display.run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    return pasted.exit_code == 0 && pasted.out == "가나다";
  })) << "the viewer's text on the desktop";
  setting->terminate();
  setting->finish();

  // A copy made before the viewer watches is never handed on, so the user copies until one arrives.
  auto getting = viewer({"clipboard", "get"});
  let_in();
  std::vector<std::unique_ptr<vtest::Child>> copies;
  std::optional<std::string> got;
  EXPECT_TRUE(vtest::eventually([&] {
    copies.push_back(std::make_unique<vtest::Child>(
        Strings{"env", "DISPLAY=" + display.name(), "xclip", "-selection", "clipboard", "-i", "-quiet"}));
    copies.back()->write_stdin("복사한 글");
    copies.back()->close_stdin();
    got = getting->wait_for_line("복사", 500ms);
    return got.has_value();
  }));
  EXPECT_EQ(got.value_or(""), "복사한 글");
  getting->finish();
  EXPECT_EQ(getting->exit_code(), 0);
}

TEST_F(WindowTest, EndSignalsCloseAndRemoveTheAgentFolder) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    Bridged b = bridged_program();
    ASSERT_TRUE(b.agent) << strsignal(signal);
    ASSERT_EQ(::kill(b.program->pid(), signal), 0);
    b.program->finish(10s);
    EXPECT_EQ(b.program->exit_code(), 0) << strsignal(signal);
    EXPECT_EQ(others(), Strings{}) << strsignal(signal);
  }
}

TEST_F(WindowTest, LostDisplayClosesAndRemovesTheAgentFolder) {
  Bridged b = bridged_program();
  ASSERT_TRUE(b.agent);
  display.end_server();
  b.program->finish(10s);
  EXPECT_EQ(b.program->exit_code(), 0);
  EXPECT_EQ(others(), Strings{});
}

// Folders of runs that were killed outright are removed at the next start; a folder whose owner still
// runs, or that names no owner, stays.
TEST_F(WindowTest, StartRemovesAgentFoldersOfProcessesThatAreGone) {
  vtest::Child gone({"true"});
  const pid_t gone_pid = gone.pid();
  gone.finish();
  const auto folder = [&](std::string name, std::optional<std::string> owner) {
    std::filesystem::create_directory(tmp / name);
    vtest::write_file(tmp / name / "accounts.json", "{}");
    if (owner) vtest::write_file(tmp / name / "owner", *owner);
  };
  folder("vantreska-agent-gone01", std::to_string(gone_pid) + "\n");
  folder("vantreska-agent-live01", std::to_string(::getpid()) + "\n");
  folder("vantreska-agent-none01", std::nullopt);
  folder("vantreska-agent-junk01", "12x\n");
  auto program = start({"--config", config.string()});
  ASSERT_FALSE(window_id().empty());
  EXPECT_TRUE(vtest::eventually([&] { return !std::filesystem::exists(tmp / "vantreska-agent-gone01"); }));
  auto left = others();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Strings{"vantreska-agent-junk01", "vantreska-agent-live01", "vantreska-agent-none01"}));
  program->terminate();
  program->finish(10s);
  EXPECT_EQ(program->exit_code(), 0);
}

TEST_F(WindowTest, WithoutADisplayTheProgramEndsWithTheErrorText) {
  auto out = vtest::run_process({"env", "-u", "DISPLAY", VANTRESKA_EXE, "--config", config.string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("이 PC에서는 창을 열지 못했습니다. 담당자에게 알려 주세요.\n\n"), std::string::npos)
      << out.err;
}

TEST_F(WindowTest, RefusedTicketEndsAtOnceWithoutAWindow) {
  auto out = display.run({VANTRESKA_EXE, "--again", "bogus", "--config", config.string()});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(display.run({"xdotool", "search", "--name", "^Vantreska$"}).out, "");
  EXPECT_TRUE(relay->hellos().empty());
}

TEST_F(WindowTest, MissingConfigShowsTheStartError) {
  auto program = start({"--config", (tmp / "missing.toml").string()});
  const std::string wid = window_id();
  ASSERT_FALSE(wid.empty());
  EXPECT_TRUE(vtest::eventually([&] { return shot(wid).count(reddish) > 200; }));
  EXPECT_EQ(shot(wid).count(greenish), 0u);
  EXPECT_TRUE(relay->hellos().empty());
  program->terminate();
}

TEST_F(WindowTest, InvitationNameAndResumeTicketReachTheHello) {
  const auto copy = tmp / "vantreska-ABCDEFGHJKMN";
  std::filesystem::copy_file(VANTRESKA_EXE, copy);
  std::string token_hex;
  proto::ResumeTicket ticket{"123456789", {}};
  for (std::size_t i = 0; i < ticket.token.size(); ++i) {
    ticket.token[i] = static_cast<std::uint8_t>(0xA0 + i);
    static constexpr char HEX[] = "0123456789abcdef";
    token_hex += HEX[ticket.token[i] >> 4];
    token_hex += HEX[ticket.token[i] & 15];
  }
  const std::string text = "123456789:" + token_hex + ":" + std::to_string(qx_host::unix_now() + 3600);
  auto program = start({"--config", config.string(), "--again", text}, copy.string());
  ASSERT_TRUE(vtest::eventually([&] { return !relay->hellos().empty(); }));
  const auto hello = relay->hellos().front().hello;
  EXPECT_EQ(hello.version, 2);
  const auto* attended = std::get_if<proto::role::Attended>(&hello.role);
  ASSERT_NE(attended, nullptr);
  EXPECT_EQ(attended->invite_code, std::optional<std::string>("ABCDEFGHJKMN"));
  EXPECT_EQ(attended->resume, std::optional(ticket));
  const std::string cmdline = vtest::read_file("/proc/" + std::to_string(program->pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(token_hex), std::string::npos);
  EXPECT_NE(cmdline.find("--again"), std::string::npos);
  program->terminate();
}

TEST_F(WindowTest, HelperWithTheWrongArityOpensTheWindow) {
  for (const Strings& args : {Strings{"helper", "--pipe"}, Strings{"helper", "-pipe", "p"}}) {
    Strings argv = args;
    argv.insert(argv.end(), {"--config", config.string()});
    auto program = start(argv);
    EXPECT_FALSE(window_id().empty());
    program->terminate();
    program->finish();
  }
}

}  // namespace
