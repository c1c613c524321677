// The program itself as the helper, started by the agent's window-mode launcher against an Xvfb of the test's
// own: the private socket it connects to, its answers on the pipe, the indicator's button reaching the agent,
// how it ends, and the screen session driving it.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent/helper_launcher.hpp"
#include "agent/screen_session.hpp"
#include "helper_link/helper_connection.hpp"
#include "helper_stub.hpp"
#include "proto/frame.hpp"
#include "proto/helper_pipe.hpp"
#include "runtime/runtime.hpp"
#include "screen_viewer_inbox.hpp"
#include "x11_probe.hpp"

namespace agent::helper_link {
namespace {

using namespace helper::x11::test;
namespace to_helper = proto::agent_to_helper;
namespace from_helper = proto::helper_to_agent;
namespace video = proto::video;

// Both refusals of a blank screen that this program can give; Xvfb runs without Composite, so a privacy
// screen that needs it refuses with the same notice as a desktop without one.
constexpr std::string_view NO_INDICATOR_NO_PRIVACY =
    "원격 접속 중 표시가 없어 화면 가리기 · 입력 잠금을 쓸 수 없습니다";
constexpr std::string_view NO_PRIVACY_SCREEN =
    "이 X 서버에서는 화면 가리기를 쓸 수 없습니다(Composite 확장이 필요합니다)";
constexpr std::string_view NO_CAPTURE = "이 데스크톱에서는 화면 캡처를 쓸 수 없음";
constexpr std::string_view NO_INDICATOR_NO_STREAM = "원격 접속 중 표시가 없어 화면을 보내지 않음";

const std::vector<std::string> TWO = {"홍길동", "김철수"};
constexpr auto WRITE_STALL = std::chrono::seconds(20);

asio::awaitable<base::Result<proto::HelperToAgent>> ask(HelperPipe& pipe, proto::AgentToHelper msg) {
  auto written = co_await write_helper_message(&pipe, std::move(msg), WRITE_STALL);
  if (!written) co_return std::unexpected(written.error());
  auto reply = co_await proto::read_pipe_message<proto::HelperToAgent>(pipe);
  co_return reply;
}

asio::awaitable<base::Result<void>> tell(HelperPipe& pipe, proto::AgentToHelper msg) {
  auto written = co_await write_helper_message(&pipe, std::move(msg), WRITE_STALL);
  co_return written;
}

asio::awaitable<base::Result<proto::HelperToAgent>> next_message(HelperPipe& pipe) {
  auto msg = co_await proto::read_pipe_message<proto::HelperToAgent>(pipe);
  co_return msg;
}

asio::awaitable<bool> send_on_video(HelperPipe& pipe) {
  const auto payload = proto::encode_agent_msg(to_helper::Stop{});
  auto written = co_await proto::write_frame(pipe, proto::Channel::Video, payload);
  co_return written.has_value();
}

// How `pid` ended, read without reaping it (its job keeps it until dropped); nullopt while it runs.
std::optional<std::string> ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
  return exit_status_text(info.si_code, info.si_status);
}

// The parent's pid from the text of /proc/PID/stat ("pid (comm) state ppid …"); 0 when it cannot be read.
pid_t parent_of(const std::string& stat) {
  const auto comm_end = stat.rfind(')');
  if (comm_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(comm_end + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// Live processes running this program as a helper that this test started: its own children, so that the
// helpers of tests running beside it do not count.
int helper_processes() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto cmdline = vtest::read_file(entry.path() / "cmdline");
    if (cmdline.starts_with(std::string(VANTRESKA_EXE) + '\0' + "helper" + '\0' + "--pipe") &&
        parent_of(vtest::read_file(entry.path() / "stat")) == ::getpid() &&
        !process_gone(std::stoi(entry.path().filename()))) {
      ++count;
    }
  }
  return count;
}

struct HelperProgramTest : HelperStubFixture {
  vtest::Child xvfb{xvfb_command({"-extension", "Composite"})};

  void SetUp() override { ASSERT_TRUE(use_display(xvfb)); }

  // The program behind a shell that notes the pid and the modes of the socket and its folder before it
  // becomes the program, so the modes are seen while the agent waits for the connection.
  base::Result<HelperProcess> launch(PipeSpot where) {
    const auto program = stub("stat -c '%a %U' \"$(dirname \"$3\")\" \"$3\" > " + (dir / "modes").string() +
                              "\nexec " VANTRESKA_EXE " \"$@\"");
    return run_launch(io, launch_helper_as_child(program, HelperLaunchTimings{}, std::move(where)));
  }
};

TEST_F(HelperProgramTest, ConnectsToItsPrivateSocketAnswersAndItsButtonDisconnectsEverybody) {
  auto where = spot();
  const auto folder = where.folder.path();
  auto launched = launch(std::move(where));
  ASSERT_TRUE(launched) << launched.error().text;
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  EXPECT_EQ(vtest::read_file(dir / "modes"), "700 " + user + "\n600 " + user + "\n") << "folder 0700, socket 0600";
  EXPECT_FALSE(std::filesystem::exists(folder)) << "gone once the helper is connected";
  auto& pipe = launched->pipe;

  auto refused = vtest::run(io, ask(pipe, to_helper::SetPrivacy{true, true}));
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(*refused,
            proto::HelperToAgent(from_helper::PrivacyState{false, false, std::string(NO_INDICATOR_NO_PRIVACY)}));

  auto early = vtest::run(io, ask(pipe, to_helper::Start{30, 4000}));
  ASSERT_TRUE(early) << early.error().text;
  EXPECT_EQ(*early, proto::HelperToAgent(from_helper::Unavailable{proto::ScreenUnavailable::HelperFailed,
                                                                  std::string(NO_INDICATOR_NO_STREAM)}))
      << "no picture before the indicator shows";

  ASSERT_TRUE(vtest::run(io, tell(pipe, to_helper::ViewersAlert{TWO})));
  const auto shown = shown_indicator();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->h, 50) << "open for the new viewers";
  EXPECT_NE(vtest::run_process({"xprop", "-id", shown->id, "_NET_WM_NAME"}).out.find("\"Vantreska — 원격 접속 중\""),
            std::string::npos);
  screenshot("program_open");
  auto blank = vtest::run(io, ask(pipe, to_helper::SetPrivacy{true, false}));
  ASSERT_TRUE(blank) << blank.error().text;
  EXPECT_EQ(*blank, proto::HelperToAgent(from_helper::PrivacyState{false, false, std::string(NO_PRIVACY_SCREEN)}));

  ASSERT_TRUE(click_indicator_button());
  auto clicked = vtest::run(io, next_message(pipe));
  ASSERT_TRUE(clicked) << clicked.error().text;
  EXPECT_EQ(*clicked, proto::HelperToAgent(from_helper::DisconnectAll{}));
  auto after = vtest::run(io, ask(pipe, to_helper::SetPrivacy{false, false}));
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(*after, proto::HelperToAgent(from_helper::PrivacyState{false, false, std::nullopt}))
      << "one click, one DisconnectAll";
}

TEST_F(HelperProgramTest, EndsWithItsExitCodeWhenThePipeEndsAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void(asio::io_context&, HelperPipe&)> end;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"the agent closes its end", [](asio::io_context&, HelperPipe& pipe) { pipe.close(); }, "exit code: 0"},
      {"a frame on another channel than Control",
       [](asio::io_context& io, HelperPipe& pipe) { EXPECT_TRUE(vtest::run(io, send_on_video(pipe))); },
       "exit code: 1"},
  };
  for (const auto& c : cases) {
    auto where = spot();
    const auto folder = where.folder.path();
    auto launched = launch(std::move(where));
    ASSERT_TRUE(launched) << launched.error().text;
    const pid_t pid = launched->job->group();
    ASSERT_TRUE(vtest::run(io, tell(launched->pipe, to_helper::ViewersAlert{TWO})));
    ASSERT_TRUE(shown_indicator()) << c.what;

    c.end(io, launched->pipe);
    std::optional<std::string> status;
    ASSERT_TRUE(vtest::eventually([&] { return (status = ended(pid)).has_value(); })) << c.what;
    EXPECT_EQ(*status, c.status) << c.what;
    EXPECT_EQ(platform::count_group_members(pid), 0u) << c.what << ": nothing of its group lives on";
    EXPECT_TRUE(vtest::eventually([] { return !find_indicator(); })) << c.what << ": its window went with it";
    launched->job.reset();
    EXPECT_TRUE(process_gone(pid)) << c.what << ": reaped";
    EXPECT_FALSE(std::filesystem::exists(folder)) << c.what;
    std::filesystem::remove(pid_file);
  }
}

// The screen session as the host runs it, with the program as its helper, and the viewer "kim" in it.
struct ScreenRoad {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .thread_name = "screen-test"}};
  std::shared_ptr<ScreenSessionHandle> handle = start_screen_session(
      ScreenSessionSetup{.executor = runtime.executor(),
                         .launcher = std::make_shared<ChildLauncher>(VANTRESKA_EXE),
                         .params = ScreenSessionParams{.idle_stop = std::chrono::milliseconds(100),
                                                       .relaunch_base = std::chrono::milliseconds(20)}});
  OutgoingQueue::Receiver join(std::string_view name) {
    auto [tx, rx] = OutgoingQueue::make(256);
    viewer = handle->join(name, std::move(tx));
    return std::move(rx);
  }
  std::unique_ptr<ScreenViewer> viewer;
};

TEST_F(HelperProgramTest, TheScreenSessionsRequestsReachTheHelperAndItsAnswersComeBack) {
  ScreenRoad road;
  screen::test::ViewerInbox inbox{road.join("kim"), {}, {}};
  auto& viewer = road.viewer;
  const auto shown = shown_indicator();
  ASSERT_TRUE(shown) << "the helper shows who joined";
  EXPECT_EQ(helper_processes(), 1);

  viewer->control(video::StartView{});
  ASSERT_TRUE(vtest::eventually(
      [&] { return !inbox.of<video::Unavailable>().empty() || !inbox.of<video::StreamStart>().empty(); }));
  // Until this desktop has a capture, the helper's null one answers; a real one starts a stream.
  if (inbox.of<video::StreamStart>().empty()) {
    EXPECT_EQ(inbox.of<video::Unavailable>(),
              (std::vector{video::Unavailable{proto::ScreenUnavailable::NoDisplay, std::string(NO_CAPTURE)}}));
  }

  ASSERT_TRUE(click_indicator_button());
  EXPECT_TRUE(vtest::eventually([&] { return viewer->token().is_cancelled(); })) << "the button ends the viewer";
  viewer->release();
  EXPECT_TRUE(vtest::eventually([] { return helper_processes() == 0; })) << "the idle helper is ended";
  EXPECT_TRUE(vtest::eventually([] { return !find_indicator(); }));
}

// The same road on a desktop with Composite: the viewer's clipboard and privacy requests reach the real
// desktop, and a local copy reaches the viewer.
struct HelperProgramDesktopTest : HelperStubFixture {
  vtest::Child xvfb{xvfb_command()};
  void SetUp() override { ASSERT_TRUE(use_display(xvfb)); }
};

TEST_F(HelperProgramDesktopTest, TheViewersClipboardAndPrivacyReachTheDesktopAndALocalCopyComesBack) {
  ScreenRoad road;
  screen::test::ViewerInbox inbox{road.join("kim"), {}, {}};
  auto& viewer = road.viewer;
  ASSERT_TRUE(shown_indicator());
  viewer->control(video::StartView{});
  ASSERT_TRUE(vtest::eventually(
      [&] { return !inbox.of<video::Unavailable>().empty() || !inbox.of<video::StreamStart>().empty(); }));

  viewer->clipboard("가나다");
  const auto pastes = [](const std::string& text) {
    const auto r = vtest::run_process({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    return r.exit_code == 0 && r.out == text;
  };
  EXPECT_TRUE(vtest::eventually([&] { return pastes("가나다"); })) << "the viewer's text on the desktop";
  vtest::Child copy({"xclip", "-selection", "clipboard", "-i", "-quiet"});
  ASSERT_TRUE(copy.write_stdin("복사한 글"));
  copy.close_stdin();
  EXPECT_TRUE(vtest::eventually([&] { return inbox.clipboard() == std::vector<std::string>{"복사한 글"}; }))
      << "the local copy at the viewer, once";

  viewer->control(video::SetPrivacy{true, false});
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::PrivacyState>().empty(); }));
  EXPECT_EQ(inbox.of<video::PrivacyState>().back(), (video::PrivacyState{true, false}));
  const auto blanked = [] {
    const auto tree = vtest::run_process({"xwininfo", "-root", "-tree"}).out;
    return tree.find("\"Vantreska 화면 가리기\": ()  1280x800+0+0") != std::string::npos;
  };
  EXPECT_TRUE(vtest::eventually(blanked)) << "over the whole screen";
  screenshot("program_privacy");
  viewer->control(video::SetPrivacy{false, false});
  ASSERT_TRUE(vtest::eventually([&] { return inbox.of<video::PrivacyState>().size() == 2; }));
  EXPECT_EQ(inbox.of<video::PrivacyState>().back(), (video::PrivacyState{false, false}));
  EXPECT_TRUE(vtest::eventually([&] { return !blanked(); }));
  viewer->release();
  EXPECT_TRUE(vtest::eventually([] { return helper_processes() == 0; })) << "the idle helper is ended";
}

}  // namespace
}  // namespace agent::helper_link
