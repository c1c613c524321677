#include "platform/user_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t KIM = 4242;
constexpr uid_t OTHER = 65534;
const fs::path ENTRY = ".config/autostart/vantreska-again.desktop";

struct Owner {
  uid_t uid = 0;
  unsigned mode = 0;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << "uid " << o.uid << " mode " << std::oct << o.mode;
}

Owner owner_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return Owner{};
  return Owner{st.st_uid, st.st_mode & 07777};
}

// Kim's home, inside a folder root keeps; what kim plants there must never lead root's writes elsewhere.
class UserFiles : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    fs::create_directory(home);
    give(home, KIM);
    vtest::write_file(victim, "root's own", 0644);
    fs::create_directory(victim_folder);
  }
  void give(const fs::path& p, uid_t uid) const { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }
  void make_kims(const fs::path& folder) const {
    fs::create_directories(home / folder);
    fs::path walked = home;
    for (const auto& part : folder) give(walked /= part, KIM);
  }
  void expect_victims_untouched() const {
    EXPECT_EQ(vtest::read_file(victim), "root's own");
    EXPECT_EQ(owner_of(victim), (Owner{0, 0644}));
    EXPECT_TRUE(fs::is_empty(victim_folder));
  }

  vtest::TempDir dir;
  fs::path home = dir / "kim";
  fs::path victim = dir / "victim";
  fs::path victim_folder = dir / "victim-folder";
  UserRecord kim{KIM, KIM, "kim", home.string(), "/bin/sh"};
};

TEST_F(UserFiles, MissingFoldersAreMadeForTheUserAndTheFileIsTheirs) {
  ASSERT_TRUE(write_user_file(kim, ENTRY, "[Desktop Entry]\n"));
  EXPECT_EQ(owner_of(home / ".config"), (Owner{KIM, 0700}));
  EXPECT_EQ(owner_of(home / ".config/autostart"), (Owner{KIM, 0700}));
  EXPECT_EQ(owner_of(home / ENTRY), (Owner{KIM, 0600}));
  EXPECT_EQ(vtest::read_file(home / ENTRY), "[Desktop Entry]\n");
  EXPECT_EQ(read_user_file(kim, ENTRY, 100), std::string("[Desktop Entry]\n"));
  ASSERT_TRUE(write_user_file(kim, ENTRY, "again"));
  EXPECT_EQ(vtest::read_file(home / ENTRY), "again");
  ASSERT_TRUE(remove_user_file(kim, ENTRY));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ENTRY)));
  EXPECT_TRUE(remove_user_file(kim, ENTRY)) << "nothing left to remove";
  EXPECT_TRUE(remove_user_file(kim, ".nowhere/at/all"));
}

// Links kim planted in place of the entry or its temporary file are replaced, never written through.
TEST_F(UserFiles, ALinkInPlaceOfTheFileIsReplaced) {
  make_kims(".config/autostart");
  for (const fs::path& planted : {home / ENTRY, home / (ENTRY.string() + ".tmp")}) {
    fs::remove(planted);
    fs::create_symlink(victim, planted);
    give(planted, KIM);
    ASSERT_TRUE(write_user_file(kim, ENTRY, "entry")) << planted;
    EXPECT_FALSE(fs::is_symlink(home / ENTRY));
    EXPECT_EQ(owner_of(home / ENTRY), (Owner{KIM, 0600}));
    EXPECT_EQ(vtest::read_file(home / ENTRY), "entry");
    expect_victims_untouched();
  }
  fs::remove(home / ENTRY);
  fs::create_symlink(victim, home / ENTRY);
  ASSERT_TRUE(remove_user_file(kim, ENTRY));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ENTRY))) << "the link went, not what it names";
  expect_victims_untouched();
}

TEST_F(UserFiles, FoldersThatAreLinksOrNotTheUsersAreRefused) {
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  struct Case {
    std::string name;
    void (*plant)(const UserFiles& t);
    fs::path refused;
    const char* what;
  };
  const Case cases[] = {
      {"~/.config a link to root's folder",
       [](const UserFiles& t) {
         fs::create_directory_symlink(t.victim_folder, t.home / ".config");
         t.give(t.home / ".config", KIM);
       },
       ".config", "folder"},
      {"~/.config/autostart a link",
       [](const UserFiles& t) {
         t.make_kims(".config");
         fs::create_directory_symlink(t.victim_folder, t.home / ".config/autostart");
         t.give(t.home / ".config/autostart", KIM);
       },
       ".config/autostart", "folder"},
      {"~/.config/autostart a link to a folder of kim's own elsewhere",
       [](const UserFiles& t) {
         t.make_kims(".config");
         fs::create_directory(t.dir / "kims-elsewhere");
         t.give(t.dir / "kims-elsewhere", KIM);
         fs::create_directory_symlink(t.dir / "kims-elsewhere", t.home / ".config/autostart");
         t.give(t.home / ".config/autostart", KIM);
       },
       ".config/autostart", "folder"},
      {"~/.config/autostart of another user",
       [](const UserFiles& t) {
         t.make_kims(".config/autostart");
         t.give(t.home / ".config/autostart", OTHER);
       },
       ".config/autostart", "folder"},
      {"~/.config root's",
       [](const UserFiles& t) {
         t.make_kims(".config/autostart");
         t.give(t.home / ".config", 0);
       },
       ".config", "folder"},
      {"~/.config a file", [](const UserFiles& t) { vtest::write_file(t.home / ".config", "x"); }, ".config", "folder"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home / ".config");
    c.plant(*this);
    const std::string error = quoted(home / c.refused) + " is not a " + c.what + " of uid 4242";
    const auto written = write_user_file(kim, ENTRY, "entry");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().text, error) << c.name;
    EXPECT_EQ(written.error().kind, base::IoKind::PermissionDenied) << c.name;
    const auto removed = remove_user_file(kim, ENTRY);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().text, error) << c.name;
    const auto read = read_user_file(kim, ENTRY, 100);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text, error) << c.name;
    expect_victims_untouched();
  }
  fs::remove_all(home / ".config");
  give(home, OTHER);
  const auto written = write_user_file(kim, ENTRY, "entry");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, quoted(home) + " is not a folder of uid 4242");
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(UserFiles, OnlyTheUsersOwnRegularFilesAreRead) {
  make_kims(".config/pulse");
  const auto cookie = home / ".config/pulse/cookie";
  const auto quoted = "\"" + cookie.string() + "\"";
  struct Case {
    std::string name;
    void (*plant)(const fs::path& cookie, const fs::path& victim);
    std::string error;
  };
  const Case cases[] = {
      {"a link to root's file", [](const fs::path& c, const fs::path& v) { fs::create_symlink(v, c); },
       " is not a regular file of uid 4242"},
      {"another user's file",
       [](const fs::path& c, const fs::path&) {
         vtest::write_file(c, "cookie");
         ASSERT_EQ(::chown(c.c_str(), OTHER, OTHER), 0);
       },
       " is not a regular file of uid 4242"},
      {"a FIFO",
       [](const fs::path& c, const fs::path&) {
         ASSERT_EQ(::mkfifo(c.c_str(), 0600), 0);
         ASSERT_EQ(::chown(c.c_str(), KIM, KIM), 0);
       },
       " is not a regular file of uid 4242"},
      {"a file over the limit",
       [](const fs::path& c, const fs::path&) {
         vtest::write_file(c, std::string(300, 'x'));
         ASSERT_EQ(::chown(c.c_str(), KIM, KIM), 0);
       },
       ": File too large (os error 27)"},
      {"none", [](const fs::path&, const fs::path&) {}, ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::remove(cookie);
    c.plant(cookie, victim);
    const auto read = read_user_file(kim, ".config/pulse/cookie", 256);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text, quoted + c.error) << c.name;
    const auto whole = read_owned_file(cookie, KIM, 256);
    ASSERT_FALSE(whole) << c.name;
    EXPECT_EQ(whole.error().text, quoted + c.error) << c.name;
  }
  fs::remove(cookie);
  vtest::write_file(cookie, std::string(256, 'c'));
  ASSERT_EQ(::chown(cookie.c_str(), KIM, KIM), 0);
  EXPECT_EQ(read_user_file(kim, ".config/pulse/cookie", 256), std::string(256, 'c'));
  EXPECT_EQ(read_owned_file(cookie, KIM, 256), std::string(256, 'c'));
}

TEST_F(UserFiles, OnlyPlainPathsBelowTheHome) {
  for (const fs::path& p : {fs::path("/etc/passwd"), fs::path("../victim"), fs::path(".config/../../victim"),
                            fs::path("./x"), fs::path("")}) {
    const auto written = write_user_file(kim, p, "x");
    ASSERT_FALSE(written) << p;
    EXPECT_EQ(written.error().text, "\"" + p.string() + "\" is not a plain path");
  }
  expect_victims_untouched();
}

}  // namespace
}  // namespace platform
