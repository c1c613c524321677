// Real children: piped streams, exit codes, exec failures reported by step, suspension before exec,
// no inherited descriptors or ignored signals, and the kill of a child dropped before its release.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "process_support.hpp"
#include "runtime/runtime.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

std::optional<int> wait_exit(ExitWatch& watch) {
  std::optional<int> code;
  if (!vtest::eventually([&] { return (code = watch.exit_code()).has_value(); })) return std::nullopt;
  return code;
}

TEST(ProcessTest, StreamsAndExitCodeOfAPlainChild) {
  auto child = spawn_process(shell("read line; echo \"out:$line\"; echo err >&2; exit 3"));
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(child->released());
  auto in = child->take_stdin();
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  EXPECT_EQ(read_all(child->take_stdout()), "out:hello\n");
  EXPECT_EQ(read_all(child->take_stderr()), "err\n");
  auto watch = child->take_exit_watch();
  EXPECT_EQ(wait_exit(watch), 3);
}

TEST(ProcessTest, ExitCodesFollowTheShell) {
  EXPECT_EQ(exit_code_from_wait(CLD_EXITED, 0), 0);
  EXPECT_EQ(exit_code_from_wait(CLD_EXITED, 255), 255);
  EXPECT_EQ(exit_code_from_wait(CLD_KILLED, SIGKILL), 137);
  EXPECT_EQ(exit_code_from_wait(CLD_DUMPED, SIGSEGV), 139);
  EXPECT_EQ(exit_code_from_wait(CLD_STOPPED, SIGSTOP), -1);

  auto child = spawn_process(shell("kill -TERM $$"));
  ASSERT_TRUE(child);
  auto watch = child->take_exit_watch();
  EXPECT_EQ(wait_exit(watch), 128 + SIGTERM);
}

TEST(ProcessTest, ExecFailureIsReportedWithItsStep) {
  SpawnRequest request;
  request.program = "/nonexistent/program";
  auto child = spawn_process(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, base::IoKind::NotFound);
  EXPECT_EQ(child.error().text, "execve: No such file or directory (os error 2)");

  request.suspended = true;
  auto suspended = spawn_process(request);
  ASSERT_TRUE(suspended) << "the exec comes only with the resume";
  const auto resumed = suspended->resume();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().text, "execve: No such file or directory (os error 2)");
}

TEST(ProcessTest, NothingRunsBeforeTheResume) {
  vtest::TempDir dir;
  const auto marker = dir / "ran";
  auto child = spawn_process(shell("touch '" + marker.string() + "'", true));
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_FALSE(child->released());
  EXPECT_EQ(::getpgid(child->pid()), child->pid()) << "the group exists before the exec";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(resume_process_main_thread(*child));
  EXPECT_TRUE(child->released());
  auto watch = child->take_exit_watch();
  EXPECT_EQ(wait_exit(watch), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessTest, ResumingAChildThatIsGoneFails) {
  auto child = spawn_process(shell("true", true));
  ASSERT_TRUE(child);
  end_process(child->pid());
  auto watch = child->take_exit_watch();
  ASSERT_EQ(wait_exit(watch), 128 + SIGKILL);
  const auto resumed = child->resume();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().kind, base::IoKind::Other);
  EXPECT_EQ(resumed.error().text, NO_THREAD_TO_RESUME);
}

TEST(ProcessTest, DroppedBeforeReleaseTheChildIsKilled) {
  pid_t pid = -1;
  {
    auto child = spawn_process(shell("sleep 100", true));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_alive(pid));
  }
  EXPECT_TRUE(vtest::eventually([&] { return !process_alive(pid); }));

  auto released = spawn_process(shell("exec sleep 100", true));
  ASSERT_TRUE(released);
  ASSERT_TRUE(released->resume());
  pid = released->pid();
  released = spawn_process(shell("true"));  // drops the released one
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_alive(pid)) << "a released child runs on";
  end_process(pid);
  EXPECT_TRUE(vtest::eventually([&] { return !process_alive(pid); }));
}

TEST(ProcessTest, TheChildInheritsNoDescriptorAndNoIgnoredSignal) {
  rt::ignore_sigpipe();
  OwnedFd leaky(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leaky);
  auto child = spawn_process(shell("ls /proc/self/fd; grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  ASSERT_TRUE(child);
  const auto out = read_all(child->take_stdout());
  // ls itself holds one descriptor for the folder it lists.
  EXPECT_EQ(out, "0\n1\n2\n3\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A service may start with its standard streams closed; the pipes then take 0, 1 and 2 themselves.
TEST(ProcessTest, PipesThatGotTheStandardNumbersStillLandRight) {
  const auto run = vtest::run_process(
      {"/bin/sh", "-c", "exec \"$0\" --gtest_filter=ProcessTest.StreamsAndExitCodeOfAPlainChild 0<&- 1>&- 2>&-",
       std::filesystem::read_symlink("/proc/self/exe").string()});
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ProcessTest, EnvironmentAndFolderAreTheRequestedOnes) {
  vtest::TempDir dir;
  auto request = shell("pwd; env | sort");
  request.env = std::vector<std::string>{"A=1", "B=two words"};
  request.cwd = dir.path().string();
  auto child = spawn_process(request);
  ASSERT_TRUE(child);
  const auto out = read_all(child->take_stdout());
  EXPECT_EQ(out, dir.path().string() + "\nA=1\nB=two words\nPWD=" + dir.path().string() + "\n");

  request.cwd = "/nonexistent";
  auto stays = spawn_process(request);
  ASSERT_TRUE(stays);
  const auto here = std::filesystem::current_path().string();
  EXPECT_EQ(read_all(stays->take_stdout()).substr(0, here.size() + 1), here + "\n");
}

}  // namespace
}  // namespace platform::testing
