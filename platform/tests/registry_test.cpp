#include "platform/registry.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/win32_error.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr auto HKLM = Hive::LocalMachine;
constexpr auto HKCU = Hive::CurrentUser;

struct Hives {
  vtest::TempDir dir;
  FileRegistry reg{RegistryFiles{dir / "machine" / "hklm.json", dir / "user" / "hkcu.json"}};
};

TEST(RegistryTest, KeysAndNamesMatchWithoutCaseAndKeepTheFirstSpelling) {
  Hives h;
  ASSERT_EQ(h.reg.set_string(HKLM, "SOFTWARE\\Vantreska", "Path", "/opt"), ERROR_SUCCESS);
  ASSERT_EQ(h.reg.set_string(HKLM, "software\\VANTRESKA\\", "PATH", "/srv"), ERROR_SUCCESS);
  EXPECT_EQ(h.reg.get_string(HKLM, "\\Software\\vantreska", "path", 512), "/srv");
  EXPECT_EQ(h.reg.open_key(HKLM, "SOFTWARE"), ERROR_SUCCESS) << "a parent of a stored key exists";
  EXPECT_EQ(h.reg.open_key(HKLM, "SOFT"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h.reg.open_key(HKCU, "SOFTWARE\\Vantreska"), ERROR_FILE_NOT_FOUND) << "hives are apart";

  const auto py = vtest::run_python(
      "import sys, json\n"
      "d = json.load(open(sys.argv[1]))\n"
      "assert d == {'keys': {'SOFTWARE\\\\Vantreska': {'Path': {'type': 'REG_SZ', 'data': '/srv'}}}}, d\n",
      {(h.dir / "machine" / "hklm.json").string()});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  struct stat st{};
  ASSERT_EQ(::stat((h.dir / "machine" / "hklm.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(h.reg.set_dword(HKCU, "K", "n", 1), ERROR_SUCCESS);
  ASSERT_EQ(::stat((h.dir / "user" / "hkcu.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The hive's mode is given to the temporary file before the rename, never to the hive by path after it:
// the path may by then name another file.
TEST(RegistryTest, HiveModeIsSetBeforeTheRename) {
  Hives h;
  ASSERT_EQ(h.reg.set_string(HKLM, "K", "v", "first"), ERROR_SUCCESS);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (h.dir / "machine").c_str(), IN_ATTRIB | IN_MOVED_TO), 0);
  ASSERT_EQ(h.reg.set_string(HKLM, "K", "v", "second"), ERROR_SUCCESS);
  std::vector<std::pair<std::uint32_t, std::string>> events;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      events.emplace_back(e->mask & (IN_ATTRIB | IN_MOVED_TO), e->len ? std::string(e->name) : "");
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::uint32_t, std::string>{IN_MOVED_TO, "hklm.json"}))
      << "nothing may touch the hive after it is renamed into place";
  struct stat st{};
  ASSERT_EQ(::stat((h.dir / "machine" / "hklm.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A hive folder that others may write: the writer's own is tightened, another owner's is refused.
TEST(RegistryTest, HiveFolderOthersCanWrite) {
  struct Case {
    mode_t folder;
    bool other_owner;
    Win32Status status;
    mode_t after;
  };
  for (const Case c : {Case{0777, false, ERROR_SUCCESS, 0755}, Case{0770, false, ERROR_SUCCESS, 0750},
                       Case{0755, false, ERROR_SUCCESS, 0755}, Case{0777, true, ERROR_ACCESS_DENIED, 0777},
                       Case{0755, true, ERROR_ACCESS_DENIED, 0755}}) {
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    Hives h;
    const auto folder = h.dir / "machine";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(h.reg.set_string(HKLM, "K", "v", "x"), c.status) << std::oct << c.folder << " " << c.other_owner;
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << std::oct << c.folder << " " << c.other_owner;
    EXPECT_EQ(fs::exists(folder / "hklm.json"), c.status == ERROR_SUCCESS);
  }
}

TEST(RegistryTest, StringSizesAsWindowsCountsThem) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 2}, {"abc", 8}, {"한글", 6}, {"😀", 6},  // one character outside the BMP is two UTF-16 units
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(reg_sz_size(text), size) << text;

  Hives h;
  ASSERT_EQ(h.reg.set_string(HKLM, "K", "empty", ""), ERROR_SUCCESS);
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "empty", 2), "");
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "empty", 1), std::unexpected(ERROR_MORE_DATA));
  ASSERT_EQ(h.reg.set_string(HKLM, "K", "abc", "abc"), ERROR_SUCCESS);
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "abc", 8), "abc");
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "abc", 7), std::unexpected(ERROR_MORE_DATA));
}

TEST(RegistryTest, TypesMissingValuesAndDeletes) {
  Hives h;
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "v", 512), std::unexpected(ERROR_FILE_NOT_FOUND)) << "no file yet";
  ASSERT_EQ(h.reg.set_dword(HKLM, "K", "n", 4000000000u), ERROR_SUCCESS);
  EXPECT_EQ(h.reg.get_dword(HKLM, "k", "N"), 4000000000u);
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "n", 512), std::unexpected(ERROR_UNSUPPORTED_TYPE));
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "missing", 512), std::unexpected(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(h.reg.get_dword(HKLM, "Other", "n"), std::unexpected(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(h.reg.delete_value(HKLM, "K", "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h.reg.delete_value(HKLM, "K", "N"), ERROR_SUCCESS);
  EXPECT_EQ(h.reg.get_dword(HKLM, "K", "n"), std::unexpected(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(h.reg.open_key(HKLM, "K"), ERROR_SUCCESS) << "deleting the last value keeps the key";

  ASSERT_EQ(h.reg.set_string(HKLM, "A\\B\\C", "v", "1"), ERROR_SUCCESS);
  ASSERT_EQ(h.reg.set_string(HKLM, "A\\B", "v", "2"), ERROR_SUCCESS);
  ASSERT_EQ(h.reg.set_string(HKLM, "A\\BC", "v", "3"), ERROR_SUCCESS);
  EXPECT_EQ(h.reg.delete_tree(HKLM, "a\\b"), ERROR_SUCCESS);
  EXPECT_EQ(h.reg.open_key(HKLM, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h.reg.open_key(HKLM, "A\\B"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h.reg.get_string(HKLM, "A\\BC", "v", 512), "3") << "a sibling with a longer name stays";
  EXPECT_EQ(h.reg.delete_tree(HKLM, "A\\B"), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTest, DamagedFileIsReportedNotReplaced) {
  Hives h;
  fs::create_directories(h.dir / "machine");
  vtest::write_file(h.dir / "machine" / "hklm.json", "{not json", 0644);
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "v", 512), std::unexpected(ERROR_BADDB));
  EXPECT_EQ(h.reg.set_string(HKLM, "K", "v", "x"), ERROR_BADDB);
  EXPECT_EQ(vtest::read_file(h.dir / "machine" / "hklm.json"), "{not json");
}

// Runs `f` in a child process as the unprivileged user 65534 and returns its exit status.
template <class F>
int as_nobody(F&& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(f());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RegistryTest, AnUnprivilegedWriterOfTheMachineHiveIsDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  Hives h;
  ::chmod(h.dir.path().c_str(), 0755);
  ASSERT_EQ(h.reg.set_string(HKLM, "K", "v", "root's"), ERROR_SUCCESS);
  const int read = as_nobody([&] { return h.reg.get_string(HKLM, "K", "v", 512) == "root's" ? 0 : 1; });
  EXPECT_EQ(read, 0) << "the machine hive is readable by everyone";
  const int wrote = as_nobody([&] { return static_cast<int>(h.reg.set_string(HKLM, "K", "v", "mine")); });
  EXPECT_EQ(wrote, static_cast<int>(ERROR_ACCESS_DENIED));
  const int deleted = as_nobody([&] { return static_cast<int>(h.reg.delete_tree(HKLM, "K")); });
  EXPECT_EQ(deleted, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(h.reg.get_string(HKLM, "K", "v", 512), "root's");
}

TEST(Win32ErrorTest, TextForms) {
  EXPECT_EQ(hresult_from_win32(5), 0x80070005u);
  EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
  EXPECT_EQ(windows_error_text(0x80070005, "Access is denied."), "Access is denied. (0x80070005)");
  EXPECT_EQ(windows_error_text(0x80004005, ""), "(0x80004005)");
  EXPECT_EQ(win32_error_text(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified. (0x80070002)");
  EXPECT_EQ(win32_error_text(9999), "(0x8007270F)");
}

}  // namespace
}  // namespace platform
