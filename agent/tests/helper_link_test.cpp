// Window-mode helper launches with stub programs: the one accepted client and its check, every way a helper
// fails to arrive, and nothing left behind (no process, no zombie, no socket, no folder).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <fstream>

#include "agent/helper_launcher.hpp"
#include "helper_link/helper_connection.hpp"
#include "helper_stub.hpp"
#include "proto/frame.hpp"
#include "runtime/race.hpp"
#include "testing/eventually.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace agent::helper_link {
namespace {

using namespace std::chrono_literals;

TEST(HelperPipeNameTest, FreshHexAfterThePrefix) {
  const auto a = helper_pipe_name();
  const auto b = helper_pipe_name();
  ASSERT_EQ(a.size(), 19u + 32u);
  EXPECT_EQ(a.substr(0, 19), "PelloquardenHelper-");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 19), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(HelperPipeTextTest, EveryFormOfTheBaseText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {not_attached_within(5000ms), "도우미가 파이프에 붙지 않음 (5000 ms 안에)"},
      {not_attached_because("Broken pipe (os error 32)"), "도우미가 파이프에 붙지 않음: Broken pipe (os error 32)"},
      {ended_before_attach(exit_status_text(CLD_EXITED, 1)),
       "도우미가 파이프에 붙지 않음 (도우미가 먼저 끝남: exit code: 1)"},
      {ended_before_attach(exit_status_text(CLD_KILLED, 9)),
       "도우미가 파이프에 붙지 않음 (도우미가 먼저 끝남: signal: 9)"},
      {ended_before_attach_code(1), "도우미가 파이프에 붙지 않음 (도우미가 먼저 끝남: 종료 코드 1)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  const auto foreign = check_pipe_client({.pid = 41, .uid = ::geteuid(), .gid = 0}, 42, ::geteuid());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, base::IoKind::PermissionDenied);
  EXPECT_EQ(foreign.error().text, "파이프에 붙은 프로세스 41 가 띄운 도우미 42 가 아님");
  const auto other_user = check_pipe_client({.pid = 42, .uid = ::geteuid() + 1, .gid = 0}, 42, ::geteuid());
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error().text, "파이프에 붙은 프로세스 42 가 띄운 도우미 42 가 아님");
  EXPECT_TRUE(check_pipe_client({.pid = 42, .uid = ::geteuid(), .gid = 0}, 42, ::geteuid()));
}

struct HelperLinkTest : HelperStubFixture {
  base::Result<HelperProcess> launch(std::string program, PipeSpot where, std::chrono::milliseconds attach = 5s) {
    return run_launch(io,
                      launch_helper_as_child(std::move(program), HelperLaunchTimings{attach, 10ms}, std::move(where)));
  }
};

asio::awaitable<std::expected<proto::Frame, proto::FrameError>> echo(HelperPipe& pipe,
                                                                     std::vector<std::uint8_t> payload) {
  auto written = co_await proto::write_frame(pipe, proto::Channel::Control, payload);
  EXPECT_TRUE(written);
  auto frame = co_await proto::read_frame(pipe, proto::MAX_FRAME);
  co_return frame;
}

TEST_F(HelperLinkTest, AHelperThatConnectsGivesItsPipeAndLeavesNoSocket) {
  auto where = spot();
  const auto folder = where.folder.path();
  auto launched = launch(echo_stub(), std::move(where));
  ASSERT_TRUE(launched) << launched.error().text;
  EXPECT_FALSE(launched->console_session);
  ASSERT_TRUE(launched->job);
  EXPECT_FALSE(std::filesystem::exists(folder));

  const pid_t pid = read_pid(pid_file);
  const std::vector<std::uint8_t> payload = {1, 2, 3, 0xff};
  auto back = vtest::run(io, echo(launched->pipe, payload));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, payload);

  launched->job.reset();
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(pid); })) << "the job's drop ends and reaps the helper";
}

// A runtime folder of 39 bytes or more leaves no room for the socket's path; the launch goes on in /tmp.
TEST_F(HelperLinkTest, ALongRuntimeFolderStillLaunches) {
  const auto root = dir / std::string(60, 'r');
  std::filesystem::create_directories(root);
  auto where = fresh_pipe_spot(root);
  ASSERT_TRUE(where) << where.error().text;
  EXPECT_EQ(where->folder.path().parent_path(), "/tmp");
  EXPECT_LE(where->path().size(), platform::LOCAL_SOCKET_PATH_MAX);
  auto launched = launch(echo_stub(), std::move(*where));
  ASSERT_TRUE(launched) << launched.error().text;
  const pid_t pid = read_pid(pid_file);
  launched->job.reset();
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(pid); }));
}

TEST_F(HelperLinkTest, AHelperThatEndsFirstIsReportedWithHowItEnded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 1", "도우미가 파이프에 붙지 않음 (도우미가 먼저 끝남: exit code: 1)"},
      {"kill -TERM $$", "도우미가 파이프에 붙지 않음 (도우미가 먼저 끝남: signal: 15)"},
  };
  for (const auto& [body, text] : cases) {
    auto where = spot();
    const auto folder = where.folder.path();
    auto launched = launch(stub(body), std::move(where));
    ASSERT_FALSE(launched) << body;
    EXPECT_EQ(launched.error().kind, base::IoKind::Other);
    EXPECT_EQ(launched.error().text, text);
    EXPECT_TRUE(vtest::eventually([&] { return process_gone(read_pid(pid_file)); })) << body;
    EXPECT_FALSE(std::filesystem::exists(folder)) << body;
    std::filesystem::remove(pid_file);
  }
}

TEST_F(HelperLinkTest, AHelperThatNeverConnectsTimesOutAndIsEnded) {
  auto where = spot();
  const auto folder = where.folder.path();
  auto launched = launch(stub("exec sleep 30"), std::move(where), 300ms);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, base::IoKind::TimedOut);
  EXPECT_EQ(launched.error().text, "도우미가 파이프에 붙지 않음 (300 ms 안에)");
  const pid_t pid = read_pid(pid_file);
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(pid); }));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

asio::awaitable<void> file_appears(std::filesystem::path path) {
  auto ex = co_await asio::this_coro::executor;
  while (!std::filesystem::exists(path)) {
    asio::steady_timer timer(ex, 2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Connects once the helper runs, from this process: not the helper.
asio::awaitable<void> connect_first(std::filesystem::path path, std::filesystem::path pid_file,
                                    std::shared_ptr<platform::OwnedFd> out, std::shared_ptr<unsigned> modes) {
  co_await file_appears(pid_file);  // the helper runs, and so the socket listens

  *modes = mode_of(path.parent_path()) << 12 | mode_of(path);
  auto fd = platform::connect_local_socket(path);
  EXPECT_TRUE(fd) << fd.error().text;
  if (fd) *out = std::move(*fd);
}

TEST_F(HelperLinkTest, AForeignClientFirstIsRefusedWithBothPidsAndTheHelperEnds) {
  auto where = spot();
  const auto folder = where.folder.path();
  const auto path = where.path();
  auto foreign = std::make_shared<platform::OwnedFd>();
  auto modes = std::make_shared<unsigned>(0);
  asio::co_spawn(io, connect_first(path, pid_file, foreign, modes), asio::detached);
  auto launched = launch(stub("exec sleep 30"), std::move(where));

  ASSERT_FALSE(launched);
  EXPECT_EQ(*modes, 0700u << 12 | 0600u) << "folder 0700, socket 0600";
  const pid_t pid = read_pid(pid_file);
  EXPECT_EQ(launched.error().kind, base::IoKind::PermissionDenied);
  EXPECT_EQ(launched.error().text, "파이프에 붙은 프로세스 " + std::to_string(::getpid()) + " 가 띄운 도우미 " +
                                       std::to_string(pid) + " 가 아님");
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(pid); })) << "killed and reaped";
  EXPECT_FALSE(std::filesystem::exists(folder));
  char c;
  EXPECT_EQ(::read(foreign->get(), &c, 1), 0) << "the foreign client is disconnected";
}

TEST_F(HelperLinkTest, AnExistingPathStartsNothing) {
  auto where = spot();
  vtest::write_file(where.path(), "");
  auto launched = launch(stub("exec sleep 30"), std::move(where));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, base::IoKind::AddrInUse);
  EXPECT_EQ(launched.error().text, "bind: Address already in use (os error 98)");
  EXPECT_FALSE(std::filesystem::exists(pid_file)) << "no process was started";
}

// Drops the launch once the helper runs.
asio::awaitable<bool> launch_abandoned(std::string program, PipeSpot where, std::filesystem::path pid_file) {
  auto launching = launch_helper_as_child(std::move(program), HelperLaunchTimings{20s, 10ms}, std::move(where));
  auto raced = co_await rt::race(std::move(launching), file_appears(std::move(pid_file)));
  co_return raced.winner == 0;
}

TEST_F(HelperLinkTest, AnAbandonedLaunchEndsItsHelperAndRemovesTheFolder) {
  auto where = spot();
  const auto folder = where.folder.path();
  EXPECT_FALSE(vtest::run(io, launch_abandoned(stub("exec sleep 30"), std::move(where), pid_file)));
  const pid_t pid = read_pid(pid_file);
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(pid); }));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace agent::helper_link
