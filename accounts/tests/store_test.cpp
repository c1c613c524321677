#include "accounts/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "accounts/limiter.hpp"
#include "accounts/password_hash.hpp"
#include "base/log.hpp"
#include "testing/child.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace accounts {
namespace {

namespace lg = base::log;
using vtest::TempDir;

constexpr std::string_view RELOADED = "계정 파일이 바뀌어 다시 읽었습니다";
constexpr std::string_view RELOAD_FAILED = "계정 파일을 다시 읽지 못해 이전 계정을 씁니다: ";
const std::string VIEWER_PASSWORD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::size_t count_lines(const lg::ScopedCapture& cap, lg::Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : cap.lines()) {
    if (line.level == level && line.target == "accounts" && line.message.starts_with(prefix)) ++n;
  }
  return n;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void lock_pair(AccountStore& store, std::string_view name, base::MonoTime now) {
  for (std::uint32_t i = 0; i < PAIR_LOCK_AFTER; ++i) {
    ASSERT_TRUE(std::holds_alternative<Proceed>(login_from_agent(store, name, now)));
    record_login_result_from_agent(store, name, false);
  }
  ASSERT_TRUE(std::holds_alternative<Locked>(login_from_agent(store, name, now)));
}

// Files written by hand with hashes that are never checked, so no hashing is needed.
class HandWrittenFile : public ::testing::Test {
 protected:
  void write(const UserMap& users, long mtime_ns) {
    vtest::write_file((dir_ / "accounts.json"), serialize_stored(Stored{users}).value());
    vtest::set_mtime((dir_ / "accounts.json"), 1'700'000'000, mtime_ns);
  }
  AccountStore open() {
    auto store = open_account_store(dir_.path(), clock_);
    EXPECT_TRUE(store) << account_error_text(store.error());
    return std::move(*store);
  }
  std::optional<std::string> hash_seen(AccountStore& store, std::string_view name) {
    const auto check = login_from_agent(store, name, clock_.now());
    const auto* proceed = std::get_if<Proceed>(&check);
    EXPECT_TRUE(proceed);
    record_login_result_from_agent(store, name, true);
    return proceed ? proceed->stored_hash : std::nullopt;
  }

  TempDir dir_;
  vtest::FakeClock clock_;
  lg::ScopedCapture cap_{lg::Level::Info};
};

TEST_F(HandWrittenFile, NoticesAChangeOfLastWriteTimeOrSizeOnly) {
  write({{"a", "h1"}}, 0);
  auto store = open();
  ASSERT_EQ(store.users, (UserMap{{"a", "h1"}}));

  write({{"a", "h2"}}, 0);  // same size and time
  EXPECT_EQ(hash_seen(store, "a"), "h1");
  write({{"a", "h3"}}, 50);  // below the stamp's 100 ns resolution
  EXPECT_EQ(hash_seen(store, "a"), "h1");
  EXPECT_EQ(count_lines(cap_, lg::Level::Info, RELOADED), 0u);

  write({{"a", "h4"}}, 100);
  EXPECT_EQ(hash_seen(store, "a"), "h4");
  write({{"a", "h55"}}, 100);
  EXPECT_EQ(hash_seen(store, "a"), "h55");
  EXPECT_EQ(count_lines(cap_, lg::Level::Info, RELOADED), 2u);
  EXPECT_EQ(hash_seen(store, "a"), "h55");
  EXPECT_EQ(count_lines(cap_, lg::Level::Info, RELOADED), 2u);
}

TEST_F(HandWrittenFile, ReloadForgetsTheLimitsOfChangedNamesOnly) {
  write({{"keep", "k"}, {"change", "c1"}, {"drop", "d"}}, 0);
  auto store = open();
  const auto now = clock_.now();
  for (const char* name : {"keep", "change", "drop", "add"}) lock_pair(store, name, now);

  write({{"keep", "k"}, {"change", "c2"}, {"add", "a"}}, 100);
  EXPECT_EQ(hash_seen(store, "add"), "a");
  EXPECT_EQ(count_lines(cap_, lg::Level::Info, RELOADED), 1u);
  // Only the unchanged name still has its records; "add" was counted again and taken back.
  ASSERT_EQ(store.failures_known.size(), 1u);
  EXPECT_EQ(store.failures_known.begin()->first.name, "keep");
  EXPECT_TRUE(store.failures_unknown.empty());
  ASSERT_EQ(store.name_windows.size(), 2u);
  EXPECT_EQ(store.name_windows.at("keep").count, PAIR_LOCK_AFTER);
  EXPECT_EQ(store.name_windows.at("add").count, 0u);
  EXPECT_TRUE(std::holds_alternative<Locked>(login_from_agent(store, "keep", now)));
  EXPECT_EQ(hash_seen(store, "change"), "c2");
}

TEST_F(HandWrittenFile, DeletedFileEmptiesTheAccountsOnce) {
  write({{"a", "h"}}, 0);
  auto store = open();
  std::filesystem::remove((dir_ / "accounts.json"));
  EXPECT_EQ(hash_seen(store, "a"), std::nullopt);
  EXPECT_TRUE(store.users.empty());
  EXPECT_EQ(store.file_stamp, std::nullopt);
  EXPECT_EQ(hash_seen(store, "a"), std::nullopt);
  EXPECT_EQ(count_lines(cap_, lg::Level::Info, RELOADED), 1u);
}

TEST_F(HandWrittenFile, InvalidJsonKeepsTheOldAccountsAndWarnsAtEveryLogin) {
  write({{"a", "h"}}, 0);
  auto store = open();
  vtest::write_file((dir_ / "accounts.json"), "{\"users\": {\"a\": ");
  EXPECT_EQ(hash_seen(store, "a"), "h");
  EXPECT_EQ(hash_seen(store, "a"), "h");
  const auto warnings = count_lines(cap_, lg::Level::Warn, RELOAD_FAILED);
  EXPECT_EQ(warnings, 2u);
  EXPECT_TRUE(
      cap_.contains("계정 파일을 다시 읽지 못해 이전 계정을 씁니다: 저장 오류: JSON syntax error at line 1 column 16"));

  write({{"a", "h2"}}, 100);
  EXPECT_EQ(hash_seen(store, "a"), "h2");
  EXPECT_EQ(count_lines(cap_, lg::Level::Warn, RELOAD_FAILED), 2u);
}

TEST_F(HandWrittenFile, NamesAreComparedByteForByte) {
  write({{"alice", "lower"}, {"Alice", "upper"}}, 0);
  auto store = open();
  EXPECT_EQ(hash_seen(store, "Alice"), "upper");
  EXPECT_EQ(hash_seen(store, "alice"), "lower");
  EXPECT_EQ(hash_seen(store, "ALICE"), std::nullopt);
}

TEST(OpenAccountStore, MissingFileIsAnEmptyStore) {
  TempDir dir;
  auto store = open_account_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->users.empty());
  EXPECT_EQ(store->file_stamp, std::nullopt);
  EXPECT_EQ(store->path, (dir / "accounts.json"));
}

TEST(OpenAccountStore, FileErrorsAreStoreErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"users": {"a": "h"}, "version": 2})", ""},
      {"{}", "저장 오류: missing field `users`"},
      {R"({"users": {"a": 7}})", "저장 오류: invalid type: the hash of a user must be a string"},
  };
  for (const auto& [text, expected] : cases) {
    TempDir dir;
    vtest::write_file((dir / "accounts.json"), text);
    const auto store = open_account_store(dir.path());
    EXPECT_EQ(store ? "" : account_error_text(store.error()), expected) << text;
  }
  TempDir dir;
  std::filesystem::create_directory((dir / "accounts.json"));
  const auto store = open_account_store(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), AccountError::store("Is a directory (os error 21)"));
}

// The host's writer and the agent's reader on one private folder.
TEST(TwoStores, ReaderSeesTheWritersAccountAtItsNextLogin) {
  TempDir dir;
  vtest::FakeClock clock;
  auto writer = open_account_store(dir.path());
  auto reader = open_account_store(dir.path(), clock);
  ASSERT_TRUE(writer && reader);
  lock_pair(*reader, "viewer", clock.now());

  lg::ScopedCapture cap(lg::Level::Info);
  ASSERT_TRUE(set_password(*writer, "viewer", VIEWER_PASSWORD));
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  EXPECT_EQ(mode_of((dir / "accounts.json")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "accounts.json.tmp"));
  EXPECT_EQ(vtest::read_file((dir / "accounts.json")), serialize_stored(Stored{writer->users}).value());

  const auto check = login_from_agent(*reader, "viewer", clock.now());
  ASSERT_TRUE(std::holds_alternative<Proceed>(check)) << "the lock was not forgotten";
  const auto& stored = std::get<Proceed>(check).stored_hash;
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, writer->users.at("viewer"));
  EXPECT_TRUE(cap.contains(RELOADED));
  EXPECT_TRUE(verify_password(stored, VIEWER_PASSWORD));
  EXPECT_FALSE(verify_password(stored, VIEWER_PASSWORD.substr(1)));

  const auto run = vtest::run_python(R"(
import sys, argon2
h = sys.argv[1]
p = argon2.extract_parameters(h)
print(argon2.PasswordHasher().verify(h, sys.argv[2]), p.memory_cost, p.time_cost, p.parallelism, p.salt_len, p.hash_len)
)",
                                     {*stored, VIEWER_PASSWORD});
  EXPECT_EQ(run.out, "True 19456 2 1 16 32\n");
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.message.find(VIEWER_PASSWORD), std::string::npos) << line.message;
  }
}

TEST(SetPassword, ReplacesAnEntryAndClearsItsLock) {
  TempDir dir;
  vtest::FakeClock clock;
  auto store = open_account_store(dir.path(), clock);
  ASSERT_TRUE(store);
  store->users["viewer"] = "old";
  store->users["other"] = "kept";
  lock_pair(*store, "viewer", clock.now());
  lock_pair(*store, "other", clock.now());

  ASSERT_TRUE(set_password(*store, "viewer", VIEWER_PASSWORD));
  EXPECT_NE(store->users.at("viewer"), "old");
  EXPECT_TRUE(std::holds_alternative<Proceed>(login_from_agent(*store, "viewer", clock.now())));
  EXPECT_TRUE(std::holds_alternative<Locked>(login_from_agent(*store, "other", clock.now())));
  EXPECT_EQ(load_accounts((dir / "accounts.json")).value(), store->users);
}

TEST(SetPassword, CreatesMissingFoldersPrivate) {
  TempDir dir;
  auto store = open_account_store(dir.path() / "a" / "b");
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_password(*store, "viewer", VIEWER_PASSWORD));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(load_accounts(store->path).value(), store->users);
}

TEST(SetPassword, FailedSaveKeepsTheEntryInMemoryAndTheFileAsItWas) {
  TempDir dir;
  vtest::write_file((dir / "accounts.json"), R"({"users": {}})");
  auto store = open_account_store(dir.path());
  ASSERT_TRUE(store);
  std::filesystem::create_directory(dir.path() / "accounts.json.tmp");  // the atomic write cannot open it

  const auto result = set_password(*store, "viewer", VIEWER_PASSWORD);
  ASSERT_FALSE(result);
  EXPECT_EQ(account_error_text(result.error()), "저장 오류: Is a directory (os error 21)");
  EXPECT_TRUE(store->users.contains("viewer"));
  EXPECT_EQ(vtest::read_file((dir / "accounts.json")), R"({"users": {}})");
}

// The writer and the reader on two threads, each store behind its own owner: the reader never meets
// a file it cannot read, and ends up with every account.
TEST(TwoStores, WriterAndReaderOnTwoThreads) {
  TempDir dir;
  auto writer = open_account_store(dir.path());
  auto reader = open_account_store(dir.path());
  ASSERT_TRUE(writer && reader);
  lg::ScopedCapture cap(lg::Level::Warn);
  const std::vector<std::string> names{"v1", "v2", "v3"};

  std::atomic<bool> written{false};
  std::thread host([&] {
    for (const auto& name : names) EXPECT_TRUE(set_password(*writer, name, VIEWER_PASSWORD));
    written = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    const bool done = written;
    (void)login_from_agent(*reader, "v3", base::MonoClock::now());
    record_login_result_from_agent(*reader, "v3", true);
    if (done) break;
  }
  host.join();
  EXPECT_EQ(reader->users, writer->users);
  EXPECT_EQ(reader->users.size(), names.size());
  EXPECT_TRUE(cap.lines().empty()) << cap.lines().front().message;
}

}  // namespace
}  // namespace accounts
