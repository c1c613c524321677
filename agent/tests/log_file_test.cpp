#include "agent/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

constexpr std::string_view BOM = "\xEF\xBB\xBF";
const LocalTime TIME{2026, 3, 7, 9, 5, 2, 41};

base::log::Record record(Level level, std::string_view message) {
  return {level, "pelloquarden_agent::server", message};
}

TEST(LogFileTest, LineForm) {
  const std::pair<Level, std::string> cases[] = {
      {Level::Error, "2026-03-07 09:05:02.041 ERROR 실패"},
      {Level::Warn, "2026-03-07 09:05:02.041 WARN  실패"},
      {Level::Info, "2026-03-07 09:05:02.041 INFO  실패"},
  };
  for (const auto& [level, want] : cases) EXPECT_EQ(format_log_line(TIME, level, "실패"), want);
  EXPECT_EQ(format_log_line(TIME, Level::Info, "").substr(0, 23).size(), 23u);
  EXPECT_EQ(format_log_line(LocalTime{12, 1, 1, 0, 0, 0, 0}, Level::Info, "x"), "0012-01-01 00:00:00.000 INFO  x");
  // A message cannot start a line of its own.
  EXPECT_EQ(format_log_line(TIME, Level::Info, "a\r\n2026-01-01 00:00:00.000 ERROR forged\t\x1b\xc2\x85\xff"),
            "2026-03-07 09:05:02.041 INFO  a\\r\\n2026-01-01 00:00:00.000 ERROR forged\\t\\u{1b}\\u{85}\xEF\xBF\xBD");
}

TEST(LogFileTest, NewFileGetsOneByteOrderMarkAndCrLfLines) {
  vtest::TempDir dir;
  const auto path = dir / "agent.log";
  {
    auto file = open_log_file(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 3u);
    FileLogger logger(path, std::move(*file), false);
    logger.write_log_line("first");
    logger.log(record(Level::Debug, "dropped"));
    logger.log(record(Level::Trace, "dropped"));
  }
  {
    auto file = open_log_file(path);  // reopened after a restart: appended, no second mark
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 3u + 7u);
    FileLogger logger(path, std::move(*file), false);
    logger.write_log_line("second");
  }
  EXPECT_EQ(vtest::read_file(path), std::string(BOM) + "first\r\nsecond\r\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto kind = vtest::run_process({"file", "-b", path.string()});
  ASSERT_EQ(kind.exit_code, 0) << kind.err;
  EXPECT_EQ(kind.out, "Unicode text, UTF-8 (with BOM) text, with CRLF line terminators\n");
}

TEST(LogFileTest, RotatesOnceTheFileHasReachedOneMebibyte) {
  for (const std::uint64_t start : {LOG_ROTATE_LIMIT - 1, LOG_ROTATE_LIMIT}) {
    vtest::TempDir dir;
    const auto path = dir / "agent.log";
    const std::string filler(start, 'x');
    vtest::write_file(path, filler);
    vtest::write_file(dir / "agent.log.old", "older");
    auto file = open_log_file(path);
    ASSERT_TRUE(file);
    FileLogger logger(path, std::move(*file), false);
    logger.write_log_line("next");
    if (start < LOG_ROTATE_LIMIT) {
      EXPECT_EQ(vtest::read_file(path), filler + "next\r\n");
      EXPECT_EQ(vtest::read_file(dir / "agent.log.old"), "older");
      logger.write_log_line("after");  // now past the limit
      EXPECT_EQ(vtest::read_file(dir / "agent.log.old"), filler + "next\r\n");
      EXPECT_EQ(vtest::read_file(path), std::string(BOM) + "after\r\n");
    } else {
      EXPECT_EQ(vtest::read_file(dir / "agent.log.old"), filler);
      EXPECT_EQ(vtest::read_file(path), std::string(BOM) + "next\r\n");
    }
  }
}

TEST(LogFileTest, AFailedWriteLosesTheLineAndTheNextOneReopens) {
  vtest::TempDir dir;
  const auto path = dir / "agent.log";
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FileLogger logger(path, LogFile(full, 0), false);
  logger.write_log_line("lost");
  EXPECT_FALSE(fs::exists(path));
  logger.write_log_line("kept");
  EXPECT_EQ(vtest::read_file(path), std::string(BOM) + "kept\r\n");
}

TEST(LogFileTest, OpenRefusesALink) {
  vtest::TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "agent.log");
  const auto file = open_log_file(dir / "agent.log");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Installing changes the whole process, so it runs in a child that ends with an escaped exception.
TEST(LogFileTest, InstallOnceAndTheTerminateHookWritesThePanic) {
  vtest::TempDir dir;
  const auto first = dir / "new" / "data";
  const auto second = dir / "second";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    if (!install_file_logger(first, false)) ::_exit(10);
    if (!install_file_logger(second, false)) ::_exit(11);
    base::log::info("qx_host", "시작");
    base::log::debug("qx_host", "not written");
    std::thread([] { throw std::runtime_error("boom"); }).join();
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  const auto text = vtest::read_file(first / "agent.log");
  ASSERT_TRUE(text.starts_with(BOM)) << text;
  const auto body = text.substr(3);
  const auto lines_end = body.find("\r\n");
  ASSERT_NE(lines_end, std::string::npos);
  EXPECT_EQ(body.substr(23, lines_end - 23), " INFO  시작");
  EXPECT_EQ(body.substr(lines_end + 2 + 23), " ERROR 패닉: boom\r\n") << "one panic line: the hook is wrapped once";
  EXPECT_EQ(vtest::read_file(second / "agent.log"), BOM) << "the second install registers nothing";
  struct stat st{};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LogFileTest, InstallIntoAnUnusableFolderReportsTheError) {
  vtest::TempDir dir;
  vtest::write_file(dir / "file", "x");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto r = install_file_logger(dir / "file" / "sub", true);
    if (r || r.error().text != "Not a directory (os error 20)") ::_exit(1);
    base::log::info("qx_host", "echoed only");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace agent
