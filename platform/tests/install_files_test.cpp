// The installer's files as root: the protected folder, the copy over a running program, the removals.
// Everything happens in a temporary folder; owners are set with chown, so these tests need root.

#include "platform/install_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  bool dir = false;
};

Stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return Stat{st.st_mode & 07777, st.st_uid, S_ISDIR(st.st_mode)};
}

class InstallFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  }
  vtest::TempDir dir{"vantreska-files"};
};

void make_folder(const fs::path& p, mode_t mode, uid_t owner) {
  fs::create_directory(p);
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  fs::permissions(p, fs::perms(mode));
}

// Whatever is at the folder's path and may not be kept goes aside, untouched, and a fresh folder is
// made: the data folder keeps any folder of root's (and closes it), the program folder only one that
// nobody else can write.
TEST_F(InstallFilesTest, WhatMayNotBeKeptIsMovedAsideAndAFreshOneMade) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> plant;  // (the folder, a folder elsewhere)
    bool data_moved;
    bool program_moved;
  };
  const std::vector<Case> cases{
      {"nothing", [](const fs::path&, const fs::path&) {}, false, false},
      {"a file", [](const fs::path& p, const fs::path&) { vtest::write_file(p, "x", 0600); }, true, true},
      {"a link to root's folder", [](const fs::path& p, const fs::path& e) { fs::create_directory_symlink(e, p); },
       true, true},
      {"another user's folder", [](const fs::path& p, const fs::path&) { make_folder(p, 0755, 65534); }, true, true},
      {"another user's folder open to all", [](const fs::path& p, const fs::path&) { make_folder(p, 0777, 65534); },
       true, true},
      {"root's folder", [](const fs::path& p, const fs::path&) { make_folder(p, 0755, 0); }, false, false},
      {"root's folder, its group may write", [](const fs::path& p, const fs::path&) { make_folder(p, 0775, 0); }, false,
       true},
      {"root's folder, anybody may write", [](const fs::path& p, const fs::path&) { make_folder(p, 0777, 0); }, false,
       true},
  };
  struct Kind {
    const char* name;
    base::Result<SecureDirOutcome> (*ensure)(const fs::path&);
    mode_t mode;
    bool Case::* moved;
  };
  const std::vector<Kind> kinds{{"data", ensure_secure_dir, 0700, &Case::data_moved},
                                {"program", ensure_program_dir, 0755, &Case::program_moved}};
  vtest::ScopedUmask open_to_all(0);
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      const fs::path parent = dir / kind.name / c.name;
      const fs::path elsewhere = dir / kind.name / (std::string(c.name) + "-elsewhere");
      fs::create_directories(parent);
      fs::create_directories(elsewhere);
      fs::permissions(elsewhere, fs::perms(0755));
      const fs::path folder = parent / "Vantreska";
      c.plant(folder, elsewhere);
      const auto made = kind.ensure(folder);
      ASSERT_TRUE(made) << made.error().text;
      const Stat now = stat_of(folder);
      EXPECT_TRUE(now.dir);
      EXPECT_EQ(now.mode, kind.mode);
      EXPECT_EQ(now.uid, 0u);
      const bool moved = c.*kind.moved;
      EXPECT_EQ(made->moved_aside.has_value(), moved);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename().string());
      EXPECT_EQ(names.size(), moved ? 2u : 1u);
      if (made->moved_aside) {
        EXPECT_TRUE(std::regex_match(made->moved_aside->filename().string(), std::regex("Vantreska-[0-9a-f]{16}")))
            << *made->moved_aside;
        EXPECT_TRUE(fs::exists(fs::symlink_status(*made->moved_aside)));
      }
      EXPECT_EQ(stat_of(elsewhere).mode, 0755u);  // a link's target is never changed
    }
  }
}

// Missing folders above the program folder are made too, root's and 0755 whatever the umask, so that
// nobody else can rename the program folder away; existing ones are left as they are.
TEST_F(InstallFilesTest, TheProgramFolderIsMadeWithItsMissingParents) {
  for (const mode_t mask : {0000, 0077}) {
    SCOPED_TRACE(mask);
    vtest::ScopedUmask umask(mask);
    const fs::path top = dir / ("opt-" + std::to_string(mask));
    const fs::path folder = top / "more" / "Vantreska";
    const auto made = ensure_program_dir(folder);
    ASSERT_TRUE(made) << made.error().text;
    for (const auto& p : {top, top / "more", folder}) {
      const Stat now = stat_of(p);
      EXPECT_TRUE(now.dir) << p;
      EXPECT_EQ(now.mode, 0755u) << p;
      EXPECT_EQ(now.uid, 0u) << p;
    }
  }
  vtest::write_file(dir / "file", "x");
  const auto under_a_file = ensure_program_dir(dir / "file" / "Vantreska");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error().text, "Not a directory (os error 20)");
}

TEST_F(InstallFilesTest, CopyReplacesARunningProgram) {
  const fs::path target = dir / "vantreska";
  fs::copy_file("/bin/sleep", target);
  vtest::Child running({target.string(), "30"});
  // Written in place, the running program's file would refuse with ETXTBSY.
  ASSERT_TRUE(vtest::eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe", ec) == target;
  }));
  const auto copied = [&] {
    vtest::ScopedUmask open_to_all(0);
    return replace_by_copy("/bin/true", target);
  }();
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(vtest::read_file(target), vtest::read_file("/bin/true"));
  EXPECT_EQ(stat_of(target).mode, 0755u);
  EXPECT_EQ(stat_of(target).uid, 0u);
  EXPECT_EQ(vtest::run_process({target.string()}).exit_code, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vantreska"});  // no temporary left
  running.terminate();
  (void)running.finish();
}

TEST_F(InstallFilesTest, CopyFailureNamesTheCause) {
  const auto copied = replace_by_copy(dir / "missing", dir / "vantreska");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, "No such file or directory (os error 2)");
}

TEST_F(InstallFilesTest, RemovalFollowsNoLinkAndSparesOtherOwners) {
  const fs::path keep = dir / "keep";
  fs::create_directories(keep);
  vtest::write_file(keep / "file", "x");
  // Root's folder with a link inside: the folder goes, the link's target stays.
  const fs::path mine = dir / "mine";
  fs::create_directories(mine / "sub");
  fs::create_directory_symlink(keep, mine / "sub" / "link");
  remove_owned_tree(mine);
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
  // A link as the folder: the link alone goes.
  const fs::path link = dir / "link";
  fs::create_directory_symlink(keep, link);
  remove_owned_tree(link);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // Another user's folder stays.
  const fs::path theirs = dir / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  remove_owned_tree(theirs);
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_EQ(vtest::read_file(keep / "file"), "x");
}

TEST_F(InstallFilesTest, DeleteOnRebootRemovesAFileThenItsEmptyFolder) {
  const fs::path folder = dir / "Vantreska";
  fs::create_directories(folder);
  vtest::write_file(folder / "removed-0011223344556677", "x");
  delete_on_reboot(folder);  // not empty yet: stays
  EXPECT_TRUE(fs::exists(folder));
  delete_on_reboot(folder / "removed-0011223344556677");
  delete_on_reboot(folder);
  EXPECT_FALSE(fs::exists(folder));
  delete_on_reboot(folder);  // gone already: nothing to do
}

}  // namespace
}  // namespace platform
