#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::temp_path_for;
using platform::write_file_atomic;
using vtest::read_file;
using vtest::TempDir;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path target = dir / "device.toml";
  fs::path tmp = dir / "device.toml.tmp";
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicFileName, TempIsSiblingWithTmpSuffix) {
  EXPECT_EQ(temp_path_for("/var/lib/Vantreska/device.toml"), fs::path("/var/lib/Vantreska/device.toml.tmp"));
  EXPECT_EQ(temp_path_for("accounts.json"), fs::path("accounts.json.tmp"));
}

TEST_F(AtomicFile, CreatesReplacesAndShortens) {
  ASSERT_TRUE(write_file_atomic(target, std::string_view("first contents, rather long")));
  EXPECT_EQ(read_file(target), "first contents, rather long");

  ASSERT_TRUE(write_file_atomic(target, std::string_view("second")));
  EXPECT_EQ(read_file(target), "second");

  ASSERT_TRUE(write_file_atomic(target, std::string_view("")));
  EXPECT_EQ(read_file(target), "");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(AtomicFile, NoFileNameTouchesNothing) {
  for (const fs::path& p : {fs::path(""), fs::path("."), fs::path(".."), dir.path() / "sub" / "..", dir.path() / ".",
                            fs::path(dir.path().string() + "/")}) {
    SCOPED_TRACE(p.string());
    const auto r = write_file_atomic(p, std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::IoKind::Other);
    EXPECT_EQ(r.error().text, "파일 이름이 없습니다");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(AtomicFile, TempIsPrivateWhateverTheUmask) {
  vtest::write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  const mode_t old_mask = ::umask(0);
  const auto r = write_file_atomic(target, std::string_view("secret"));
  ::umask(old_mask);
  ASSERT_TRUE(r);
  // The target is the renamed temporary file, so its mode is the one the temporary file was made with.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "secret");
}

// Whatever a crash left or someone planted at the temporary path is replaced, not written through: the write
// succeeds, the result is private, and nothing a link points to is touched.
TEST_F(AtomicFile, WhateverIsAtTheTempPathIsReplacedNotFollowed) {
  const auto victim = dir / "victim";
  const auto victim_dir = dir / "victim-dir";
  const struct {
    const char* name;
    void (*plant)(const fs::path& tmp, const fs::path& victim, const fs::path& victim_dir);
  } cases[] = {
      {"a leftover file of mode 0644, longer than the new contents",
       [](const fs::path& tmp, const fs::path&, const fs::path&) {
         vtest::write_file(tmp, "a leftover that is longer than the new contents", 0644);
       }},
      {"a link to another file",
       [](const fs::path& tmp, const fs::path& v, const fs::path&) { fs::create_symlink(v, tmp); }},
      {"a link to nowhere",
       [](const fs::path& tmp, const fs::path&, const fs::path& vd) { fs::create_symlink(vd / "missing", tmp); }},
      {"a link to a folder",
       [](const fs::path& tmp, const fs::path&, const fs::path& vd) { fs::create_directory_symlink(vd, tmp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::write_file(victim, "victim contents", 0644);
    fs::create_directory(victim_dir);
    vtest::write_file(target, "old");
    c.plant(tmp, victim, victim_dir);

    const auto r = write_file_atomic(target, std::string_view("secret"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(read_file(victim), "victim contents");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_TRUE(fs::is_empty(victim_dir));
    fs::remove(victim);
    fs::remove(victim_dir);
  }
}

TEST_F(AtomicFile, RenameFailureKeepsTargetAndRemovesTemp) {
  fs::create_directory(target);
  vtest::write_file(target / "inside", "kept");

  const auto r = write_file_atomic(target, std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "kept");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST_F(AtomicFile, MissingFolderFailsWithSystemText) {
  const auto r = write_file_atomic(dir / "missing" / "device.toml", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::IoKind::NotFound);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

// A write the disk refuses, made to fail through the file size limit: this works even as root, where
// permission tricks do not. The child reports the error text through a pipe.
TEST_F(AtomicFile, FailedWriteKeepsTargetAndRemovesTemp) {
  vtest::write_file(target, "previous contents");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = write_file_atomic(target, std::string(4096, 'n'));
    const std::string text = r ? std::string("ok") : r.error().text;
    (void)::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reported;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));

  EXPECT_EQ(reported, "File too large (os error 27)");
  EXPECT_EQ(read_file(target), "previous contents");
  EXPECT_FALSE(fs::exists(tmp));
}
