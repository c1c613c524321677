// Folder listings on real files, checked against Python's view of the same folder.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "agent_harness.hpp"
#include "file/listing.hpp"
#include "file/transfers.hpp"
#include "file_test_support.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using proto::DirEntry;
using proto::FileErrorCode;

std::vector<std::string> names_of(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

void touch_many(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) vtest::write_file(dir / ("f" + std::to_string(i)), "");
}

TEST(FileListingTest, AtMostTenThousandEntriesAndTruncatedOnlyBeyond) {
  vtest::TempDir dir(kShmPrefix);
  touch_many(dir.path(), 10000);
  auto exact = list_directory(dir.path().string());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->entries.size(), 10000u);
  EXPECT_FALSE(exact->truncated);

  vtest::write_file(dir / "one-more", "");
  auto over = list_directory(dir.path().string());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->entries.size(), 10000u);
  EXPECT_TRUE(over->truncated);
}

// Python's str.lower implements the full mappings with Final_Sigma; its sort is stable, and os.listdir
// reports the folder in readdir order, the order that ties keep.
constexpr std::string_view kPythonOrder = R"(
import os, sys
d = sys.argv[1]
names = os.listdir(d)
names.sort(key=lambda n: (not os.path.isdir(os.path.join(d, n)), n.lower()))
print("\n".join(names))
)";

TEST(FileListingTest, FoldersFirstThenFullLowerCaseOrder) {
  vtest::TempDir dir(kShmPrefix);
  for (const char* name : {"b.txt", "Zeta", "A.txt", "zeta", "Ärger.txt", "zulu", "ΟΔΟΣ", "οδοσ", "οδος", "apple",
                           "ǅemal", "İstanbul", "ß", "ss"}) {
    vtest::write_file(dir / name, "x");
  }
  fs::create_directory(dir / "zfolder");
  fs::create_directory(dir / "Bfolder");
  auto listing = list_directory(dir.path().string());
  ASSERT_TRUE(listing);
  const auto python = vtest::run_python(kPythonOrder, {dir.path().string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::string ours;
  for (const auto& name : names_of(listing->entries)) ours += name + "\n";
  EXPECT_EQ(ours, python.out);

  const auto names = names_of(listing->entries);
  const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("Bfolder"), at("A.txt"));
  EXPECT_LT(at("A.txt"), at("b.txt"));
  EXPECT_LT(at("zulu"), at("Ärger.txt"));  // ä sorts after every ASCII name
}

TEST(FileListingTest, OrderTable) {
  const auto entry = [](std::string name, bool dir = false) { return DirEntry{std::move(name), dir, 0, 0}; };
  struct Case {
    DirEntry a, b;
    bool a_first, b_first;
  };
  const std::vector<Case> cases = {
      {entry("z", true), entry("a"), true, false},
      {entry("A.txt"), entry("b.txt"), true, false},
      {entry("Zeta"), entry("zeta"), false, false},
      {entry("zzz"), entry("Ärger"), true, false},
      {entry("abc"), entry("abcd"), true, false},
      {entry("ΟΔΟΣ"), entry("οδος"), false, false},  // the capital sigma at the end becomes ς
      {entry("ΟΔΟΣ"), entry("οδοσ"), true, false},   // ς U+03C2 before σ U+03C3
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dir_entry_order(c.a, c.b), c.a_first) << c.a.name << " / " << c.b.name;
    EXPECT_EQ(dir_entry_order(c.b, c.a), c.b_first) << c.b.name << " / " << c.a.name;
  }
  EXPECT_EQ(lower_case_key("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(lower_case_key("İ"), "i̇");  // full mapping: i and a combining dot, not a Turkish dotless form
}

TEST(FileListingTest, EntriesFollowLinksAndMatchStat) {
  vtest::TempDir dir(kShmPrefix);
  vtest::write_file(dir / "data.bin", std::string(1234, 'x'));
  fs::create_directory(dir / "real");
  vtest::write_file(dir / "real" / "inside", "abc");
  fs::create_directory_symlink(dir / "real", dir / "to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "data.bin", dir / "to-file");
  ASSERT_EQ(::system(("touch -d @86400 " + (dir / "data.bin").string()).c_str()), 0);

  auto listing = list_directory(dir.path().string() + "/");
  ASSERT_TRUE(listing);
  const auto stat_of = [&](const char* name) {
    return vtest::run_process({"stat", "-L", "-c", "%s %Y", (dir / name).string()}).out;
  };
  std::map<std::string, DirEntry> by_name;
  for (const auto& e : listing->entries) by_name[e.name] = e;
  EXPECT_EQ(by_name["data.bin"], (DirEntry{"data.bin", false, 1234, 86400}));
  EXPECT_EQ(stat_of("data.bin"), "1234 86400\n");
  EXPECT_EQ(by_name["to-file"], (DirEntry{"to-file", false, 1234, 86400}));
  EXPECT_TRUE(by_name["to-folder"].is_dir);
  EXPECT_EQ(by_name["to-folder"].size, 0u);
  EXPECT_FALSE(by_name["dangling"].is_dir);
  EXPECT_TRUE(by_name["real"].is_dir);
  EXPECT_EQ(names_of(listing->entries),
            (std::vector<std::string>{"real", "to-folder", "dangling", "data.bin", "to-file"}));
}

TEST(FileListingTest, ErrorsCarryTheSystemText) {
  vtest::TempDir dir(kShmPrefix);
  vtest::write_file(dir / "plain.txt", "x");
  struct Case {
    std::string path;
    FileError error;
  };
  const std::vector<Case> cases = {
      {(dir / "plain.txt").string(), {"폴더를 열 수 없음: Not a directory (os error 20)", FileErrorCode::Io}},
      {(dir / "missing").string(),
       {"폴더를 열 수 없음: No such file or directory (os error 2)", FileErrorCode::NotFound}},
      {"tmp", {"절대 경로가 아닙니다(예: /폴더/파일): tmp", FileErrorCode::Invalid}},
      {std::string("/tm\0p", 5),
       {"절대 경로가 아닙니다(예: /폴더/파일): " + std::string("/tm\0p", 5), FileErrorCode::Invalid}},
  };
  for (const auto& c : cases) {
    auto listing = list_directory(c.path);
    ASSERT_FALSE(listing) << c.path;
    EXPECT_EQ(listing.error(), c.error) << c.path;
  }
}

TEST(FileListingTest, AnEmptyPathListsTheRoot) {
  auto roots = list_directory("");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->entries, (std::vector<DirEntry>{{"/", true, 0, 0}}));
  EXPECT_FALSE(roots->truncated);
}

// Root reads every folder, so the refusal is seen by a child that gave up root.
TEST(FileListingTest, AFolderTheAgentMayNotReadIsPermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  vtest::TempDir dir(kShmPrefix);
  fs::create_directory(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::owner_all);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto listing = list_directory((dir / "closed").string());
    const bool right = !listing && listing.error() == FileError{"폴더를 열 수 없음: Permission denied (os error 13)",
                                                                FileErrorCode::PermissionDenied};
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileListingTest, AThirdListingIsBusyAndCancelDoesNotReachListings) {
  vtest::TempDir dir(kShmPrefix);
  vtest::write_file(dir / "only.txt", "x");
  HeldListings held;
  AgentHarness agent;
  FileOptions options;
  options.list = held.function();
  agent.shared().channels.files = file_channels(agent.runtime().handle().pool, options);
  agent.start();
  const auto folder = dir.path();
  const auto got = agent.run([&]() -> asio::awaitable<std::vector<proto::FileMsg>> {
    std::vector<proto::FileMsg> out;
    auto client = co_await file_client(agent.endpoint());
    if (!client) co_return out;
    for (std::uint32_t id = 1; id <= 3; ++id) co_await client->send(list(id, folder));
    co_await client->send(cancel(1));
    co_await client->next_into(out);
    if (!vtest::eventually([&] { return held.entered() == 2; })) co_return out;
    held.open();
    auto first = co_await client->next();
    auto second = co_await client->next();
    // Finished listings reply in the order they end.
    if (std::get<proto::file::Listing>(first).id > std::get<proto::file::Listing>(second).id) std::swap(first, second);
    out.push_back(std::move(first));
    out.push_back(std::move(second));
    co_await client->send(list(4, folder));
    co_await client->next_into(out);
    co_return out;
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], error_msg(3, FileErrorCode::Busy, "폴더 목록 요청이 밀려 있습니다"));
  for (std::uint32_t i = 1; i < 4; ++i) {
    const auto* listing = std::get_if<proto::file::Listing>(&got[i]);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->id, i == 3 ? 4u : i);
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].name, "only.txt");
  }
}

}  // namespace
}  // namespace agent::testing
