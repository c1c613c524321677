// Uploads, downloads and the transfer registry over a logged-in agent connection, on real files.

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "agent_harness.hpp"
#include "file/file_ops.hpp"
#include "file/transfers.hpp"
#include "file/upload.hpp"
#include "file/upload_writer.hpp"
#include "file_test_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/mount_namespace.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using asio::awaitable;
using proto::FileErrorCode;
using proto::FileMsg;
namespace file = proto::file;

constexpr std::uint64_t kChunk = 0x40000;
constexpr std::uint64_t kWindow = 0x400000;

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 0x9e3779b9;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

Digest sha256sum_of(const fs::path& path) {
  const auto out = vtest::run_process({"sha256sum", path.string()});
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<std::uint8_t>(std::stoi(out.out.substr(2 * i, 2), nullptr, 16));
  return d;
}

class FileSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { agent.start(); }

  // Runs one viewer against the agent.
  template <class F>
  auto viewer(F body) {
    return agent.run([&]() -> awaitable<std::vector<FileMsg>> {
      auto client = co_await file_client(agent.endpoint());
      if (!client) co_return std::vector<FileMsg>{kEnded};
      co_return co_await body(*client);
    });
  }

  vtest::TempDir dir{kShmPrefix};
  AgentHarness agent;
};

// ---- Uploads

TEST_F(FileSessionTest, UploadOfNothingLeavesAnEmptyFile) {
  const auto target = dir / "empty.bin";
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(1, target, 0));
    co_await c.next_into(out);
    co_await c.send(upload_end(1, sha_of("")));
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{1}, file::UploadDone{1}}));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST_F(FileSessionTest, UploadAcknowledgesEachChunkAndCreatesMissingFolders) {
  const auto target = dir / "new" / "sub" / "a.txt";
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(7, target, 12));
    co_await c.next_into(out);
    co_await c.send(chunk(7, "hello"));
    co_await c.next_into(out);
    co_await c.send(chunk(7, " world!"));
    co_await c.next_into(out);
    co_await c.send(upload_end(7, sha_of("hello world!")));
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{7}, file::Ack{7, 5}, file::Ack{7, 12}, file::UploadDone{7}}));
  EXPECT_EQ(vtest::read_file(target), "hello world!");
  EXPECT_TRUE(partial_files(target.parent_path()).empty());
  EXPECT_TRUE(agent.wait_for_log("파일 올림 완료 7 — \"" + target.string() + "\""));
}

TEST_F(FileSessionTest, RefusedUploadsCreateNoPartialFile) {
  vtest::write_file(dir / "taken.txt", "theirs");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path target;
    bool overwrite;
    FileMsg reply;
  };
  const std::vector<Case> cases = {
      {dir / "taken.txt", false, error_msg(1, FileErrorCode::Exists, "이미 있는 파일입니다")},
      {dir / "folder", true, error_msg(1, FileErrorCode::Invalid, "같은 이름의 폴더가 있습니다")},
      {"rel/a.txt", false, error_msg(1, FileErrorCode::Invalid, "절대 경로가 아닙니다(예: /폴더/파일): rel/a.txt")},
      {dir / "taken.txt" / "under", true,
       error_msg(1, FileErrorCode::Io, "폴더를 만들 수 없음: Not a directory (os error 20)")},
      // A name ending in ".." is a folder even when the one before it does not exist yet.
      {dir / "missing" / "..", true, error_msg(1, FileErrorCode::Invalid, "같은 이름의 폴더가 있습니다")},
      {dir / "folder" / "new" / "..", false, error_msg(1, FileErrorCode::Invalid, "같은 이름의 폴더가 있습니다")},
  };
  for (const auto& c : cases) {
    const auto got = viewer([&](FileClient& client) -> awaitable<std::vector<FileMsg>> {
      co_await client.send(upload_start(1, c.target, 6, c.overwrite));
      auto reply = co_await client.next();
      co_return std::vector<FileMsg>{reply};
    });
    EXPECT_EQ(got, std::vector<FileMsg>{c.reply}) << c.target;
  }
  EXPECT_EQ(vtest::read_file(dir / "taken.txt"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "folder" / "new"));
  EXPECT_TRUE(partial_files(dir.path()).empty());
  EXPECT_TRUE(
      agent.wait_for_log("파일 올림 실패 1 — \"rel/a.txt\" — 절대 경로가 아닙니다(예: /폴더/파일): \"rel/a.txt\""));
}

TEST_F(FileSessionTest, FailedUploadsRemoveTheirPartialFileAndKeepTheFolders) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<std::string> chunks;
    Digest digest;
    FileMsg reply;
  };
  const auto ten = std::string("0123456789");
  const std::vector<Case> cases = {
      {"oversize",
       4,
       {"abc", "de"},
       sha_of("abcde"),
       error_msg(1, FileErrorCode::Invalid, "알린 크기보다 많은 데이터")},
      {"short", 12, {ten}, sha_of(ten), error_msg(1, FileErrorCode::Mismatch, "받은 크기 10 B ≠ 알린 크기 12 B")},
      {"digest",
       10,
       {ten},
       sha_of("something else"),
       error_msg(1, FileErrorCode::Mismatch, "지문이 다릅니다(받은 쪽 " + digest_hex(sha_of(ten)) + ")")},
  };
  for (const auto& c : cases) {
    const auto folder = dir / c.name / "deeper";
    const auto got = viewer([&](FileClient& client) -> awaitable<std::vector<FileMsg>> {
      std::vector<FileMsg> out;
      co_await client.send(upload_start(1, folder / "f.bin", c.size));
      auto ready = co_await client.next();
      if (ready != FileMsg(file::UploadReady{1})) co_return std::vector<FileMsg>{ready};
      for (const auto& part : c.chunks) {
        co_await client.send(chunk(1, part));
        co_await client.next_into(out);
      }
      if (!std::holds_alternative<file::Error>(out.back())) {
        co_await client.send(upload_end(1, c.digest));
        co_await client.next_into(out);
      }
      co_return std::vector<FileMsg>{out.back()};
    });
    EXPECT_EQ(got, std::vector<FileMsg>{c.reply}) << c.name;
    EXPECT_TRUE(fs::is_directory(folder)) << c.name;
    EXPECT_FALSE(fs::exists(folder / "f.bin")) << c.name;
    EXPECT_TRUE(partial_files(folder).empty()) << c.name;
  }
  EXPECT_TRUE(agent.wait_for_log("파일 올림 실패 1 — \"" + (dir / "short" / "deeper" / "f.bin").string() +
                                 "\" — 받은 크기 10 B ≠ 알린 크기 12 B"));
}

// Names up to the file system's limit of 255 bytes: the partial name beside them is shortened to fit.
TEST_F(FileSessionTest, TargetsWithLongNamesUpload) {
  std::string korean;
  for (int i = 0; i < 85; ++i) korean += "한";
  for (const auto& name : {std::string(230, 'a'), std::string(255, 'b'), korean}) {
    const auto target = dir / name;
    std::vector<std::string> partials;
    const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
      std::vector<FileMsg> out;
      co_await c.send(upload_start(1, target, 4));
      co_await c.next_into(out);
      if (out.back() != FileMsg(file::UploadReady{1})) co_return out;
      partials = partial_files(dir.path());
      co_await c.send(chunk(1, "long"));
      co_await c.next_into(out);
      co_await c.send(upload_end(1, sha_of("long")));
      co_await c.next_into(out);
      co_return out;
    });
    EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{1}, file::Ack{1, 4}, file::UploadDone{1}})) << name.size();
    EXPECT_EQ(vtest::read_file(target), "long");
    ASSERT_EQ(partials.size(), 1u);
    const auto tail =
        "." + std::to_string(::getpid()) + "-" + std::to_string(partial_counter_of(partials[0])) + ".pelloquarden-part";
    EXPECT_TRUE(partials[0].ends_with(tail)) << partials[0];
    EXPECT_LE(partials[0].size(), 255u);
    EXPECT_TRUE(name.starts_with(partials[0].substr(0, partials[0].size() - tail.size()))) << partials[0];
    EXPECT_TRUE(partial_files(dir.path()).empty());
  }
}

// The folder renamed away and a link put at its path after UploadReady: the upload stays in the folder it
// started in, and its partial file goes from there, not from wherever the link points.
TEST_F(FileSessionTest, AFolderSwappedForALinkKeepsTheUploadInItsFolder) {
  for (const bool good_digest : {false, true}) {
    const auto round = dir / (good_digest ? "done" : "failed");
    const auto target = round / "sub" / "f.bin";
    fs::create_directories(round / "elsewhere");
    const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
      std::vector<FileMsg> out;
      co_await c.send(upload_start(1, target, 4));
      co_await c.next_into(out);
      if (out.back() != FileMsg(file::UploadReady{1})) co_return out;
      fs::rename(round / "sub", round / "moved");
      fs::create_directory_symlink(round / "elsewhere", round / "sub");
      co_await c.send(chunk(1, "data"));
      co_await c.next_into(out);
      co_await c.send(upload_end(1, good_digest ? sha_of("data") : sha_of("other")));
      co_await c.next_into(out);
      co_return out;
    });
    const FileMsg last = good_digest ? FileMsg(file::UploadDone{1})
                                     : error_msg(1, FileErrorCode::Mismatch,
                                                 "지문이 다릅니다(받은 쪽 " + digest_hex(sha_of("data")) + ")");
    EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{1}, file::Ack{1, 4}, last})) << good_digest;
    EXPECT_TRUE(partial_files(round / "moved").empty()) << good_digest;
    EXPECT_TRUE(fs::is_empty(round / "elsewhere")) << good_digest;
    EXPECT_EQ(fs::exists(round / "moved" / "f.bin"), good_digest);
    if (good_digest) {
      EXPECT_EQ(vtest::read_file(round / "moved" / "f.bin"), "data");
    }
  }
}

// The partial file replaced after UploadReady: whatever stands at its name is not the upload's data, so
// it is neither moved into place nor removed, and the upload fails.
TEST_F(FileSessionTest, APartialFileSwappedDuringTheUploadFailsTheUpload) {
  const auto victim = dir / "victim.txt";
  vtest::write_file(victim, "precious");
  enum class Swap { Link, File };
  for (const auto swap : {Swap::Link, Swap::File}) {
    for (const bool overwrite : {false, true}) {
      const auto target = dir / "target.txt";
      fs::path partial;
      const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
        std::vector<FileMsg> out;
        co_await c.send(upload_start(1, target, 4, overwrite));
        co_await c.next_into(out);
        co_await c.send(chunk(1, "mine"));
        co_await c.next_into(out);
        const auto partials = partial_files(dir.path());
        if (partials.size() != 1) co_return out;
        partial = dir / partials[0];
        fs::remove(partial);
        if (swap == Swap::Link) {
          fs::create_symlink(victim, partial);
        } else {
          vtest::write_file(partial, "mine");
        }
        co_await c.send(upload_end(1, sha_of("mine")));
        co_await c.next_into(out);
        co_return out;
      });
      EXPECT_EQ(got, (std::vector<FileMsg>{
                         file::UploadReady{1}, file::Ack{1, 4},
                         error_msg(1, FileErrorCode::NotFound,
                                   "제자리로 옮길 수 없음(대상이 사용 중일 수 있음): No such file or directory (os "
                                   "error 2)")}))
          << overwrite;
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << overwrite;
      EXPECT_EQ(vtest::read_file(victim), "precious");
      ASSERT_TRUE(fs::exists(fs::symlink_status(partial))) << "not ours, so not removed";
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(partial)), swap == Swap::Link);
      fs::remove(partial);
    }
  }
}

// Swaps two names back and forth in a tight loop, as a local user with write access to the folder can,
// until it is dropped.
class NameSwapper {
 public:
  NameSwapper(fs::path a, fs::path b)
      : thread_([this, a = std::move(a), b = std::move(b)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }
        }) {}
  // True once the names have been swapped at least once; it does not sleep, so that a round costs little.
  bool running() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (swaps_.load() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::atomic<std::uint64_t> swaps_{0};
  std::jthread thread_;  // last, so that it stops before the count goes
};

// The partial file swapped with a link to another file, over and over, while the upload goes into place
// (in a folder without the sticky bit, as a user who may write to it can do): a rename by name can find the
// file there when it checks and the link when it moves. Whatever the timing, an UploadDone means the target
// holds exactly the uploaded bytes, a failure leaves nothing at the target, and the other file is untouched.
TEST_F(FileSessionTest, APartialFileSwappedWhileItGoesIntoPlaceNeverPassesForTheUpload) {
  const auto victim = dir / "victim.txt";
  vtest::write_file(victim, "precious");
  ASSERT_EQ(fs::status(dir.path()).permissions() & fs::perms::sticky_bit, fs::perms::none);
  const std::string data = "the uploaded bytes";
  const auto moved_away =
      error_msg(1, FileErrorCode::NotFound,
                "제자리로 옮길 수 없음(대상이 사용 중일 수 있음): No such file or directory (os error 2)");
  constexpr int kRounds = 60;
  struct Round {
    FileMsg reply;
    fs::file_type target;
    std::string contents;
  };
  for (const bool overwrite : {false, true}) {
    std::vector<Round> rounds;
    const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
      std::vector<FileMsg> out;
      for (int n = 0; n < kRounds; ++n) {
        const auto target = dir / ("target-" + std::to_string(n));
        co_await c.send(upload_start(1, target, data.size(), overwrite));
        co_await c.next_into(out);
        const auto partials = partial_files(dir.path());
        if (out != std::vector<FileMsg>{file::UploadReady{1}} || partials.size() != 1) co_return out;
        out.clear();
        const auto aside = dir / ("aside-" + std::to_string(n));
        fs::create_symlink(victim, aside);
        // From now on until the reply; the data goes through the open file, which no swap changes.
        std::optional<NameSwapper> swapper(std::in_place, dir / partials[0], aside);
        if (!swapper->running()) co_return out;
        co_await c.send(chunk(1, data));
        co_await c.send(upload_end(1, sha_of(data)));
        auto acked = co_await c.next();
        if (acked != FileMsg(file::Ack{1, data.size()})) out.push_back(acked);
        auto reply = co_await c.next();
        swapper.reset();
        const auto status = fs::symlink_status(target);
        rounds.push_back(Round{reply, status.type(), vtest::read_file(target)});
        fs::remove(target);
        fs::remove(aside);
        fs::remove(dir / partials[0]);
      }
      co_return out;
    });
    EXPECT_EQ(got, std::vector<FileMsg>{}) << overwrite;
    ASSERT_EQ(rounds.size(), std::size_t{kRounds}) << overwrite;
    int done = 0;
    for (const auto& r : rounds) {
      if (r.reply == FileMsg(file::UploadDone{1})) {
        ++done;
        EXPECT_EQ(r.target, fs::file_type::regular) << overwrite;
        EXPECT_EQ(r.contents, data) << overwrite;
      } else {
        EXPECT_EQ(r.reply, moved_away) << overwrite;
        EXPECT_EQ(r.target, fs::file_type::not_found) << overwrite;
      }
    }
    EXPECT_GT(done, 0) << overwrite;
    EXPECT_EQ(vtest::read_file(victim), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
  }
}

TEST_F(FileSessionTest, ATargetThatAppearsDuringTheUploadIsNeverReplaced) {
  const auto target = dir / "race.txt";
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(2, target, 4));
    co_await c.next_into(out);
    vtest::write_file(target, "other program");
    co_await c.send(chunk(2, "mine"));
    co_await c.next_into(out);
    co_await c.send(upload_end(2, sha_of("mine")));
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got,
            (std::vector<FileMsg>{file::UploadReady{2}, file::Ack{2, 4},
                                  error_msg(2, FileErrorCode::Exists, "올리는 사이에 같은 이름의 파일이 생겼습니다")}));
  EXPECT_EQ(vtest::read_file(target), "other program");
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

// A folder put at the target after UploadReady: the move refuses it either way, and the partial file goes.
TEST_F(FileSessionTest, AMoveIntoPlaceThatFailsIsReportedWithTheSystemText) {
  const std::vector<std::pair<bool, FileMsg>> cases = {
      {false, error_msg(1, FileErrorCode::Exists, "올리는 사이에 같은 이름의 파일이 생겼습니다")},
      {true, error_msg(1, FileErrorCode::Io,
                       "제자리로 옮길 수 없음(대상이 사용 중일 수 있음): Is a directory (os error 21)")},
  };
  for (const auto& [overwrite, reply] : cases) {
    const auto target = dir / (overwrite ? "replace" : "keep");
    const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
      std::vector<FileMsg> out;
      co_await c.send(upload_start(1, target, 2, overwrite));
      co_await c.next_into(out);
      fs::create_directories(target / "inside");
      co_await c.send(chunk(1, "ab"));
      co_await c.next_into(out);
      co_await c.send(upload_end(1, sha_of("ab")));
      co_await c.next_into(out);
      co_return out;
    });
    EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{1}, file::Ack{1, 2}, reply})) << overwrite;
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_TRUE(partial_files(dir.path()).empty());
  }
}

// A disk that fills up during the upload: the write's failure is the reply, with the system's text, and the
// partial file goes, giving its space back. On a tmpfs of 64 KiB in a mount namespace of its own.
TEST(FileWriteFailureTest, AFullDiskEndsTheUploadWithTheSystemText) {
  vtest::expect_passes_in_mount_namespace("FileSessionTest.DISABLED_AFullDiskEndsTheUploadInside", 1);
}

TEST_F(FileSessionTest, DISABLED_AFullDiskEndsTheUploadInside) {
  ASSERT_TRUE(vtest::in_own_mount_namespace());
  const auto small = dir / "small";
  fs::create_directory(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  const auto target = small / "f.bin";
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(1, target, 3 + kChunk));
    co_await c.next_into(out);
    co_await c.send(chunk(1, "abc"));
    co_await c.next_into(out);
    co_await c.send(chunk(1, proto::Bytes(kChunk, 'x')));
    co_await c.next_into(out);
    co_return out;
  });
  const auto full = "쓰기 실패: No space left on device (os error 28)";
  EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{1}, file::Ack{1, 3}, error_msg(1, FileErrorCode::Io, full)}));
  EXPECT_TRUE(fs::is_empty(small));
  struct statvfs space{};
  ASSERT_EQ(::statvfs(small.c_str(), &space), 0);
  EXPECT_EQ(space.f_bfree, space.f_blocks);
  EXPECT_TRUE(agent.wait_for_log("파일 올림 실패 1 — \"" + target.string() + "\" — " + full));
  ::umount2(small.c_str(), MNT_DETACH);
}

// Without CAP_DAC_READ_SEARCH a kernel may refuse to link a descriptor by an empty path (before 6.10 always,
// since then unless the file was opened with the caller's credentials); the file still goes into place by
// its descriptor, through its entry in /proc. A child that makes the file as root and then becomes nobody.
TEST(FinalizeTest, WithoutPrivilegesTheWrittenFileStillGoesIntoPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  vtest::TempDir dir{kShmPrefix};
  const auto shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    auto folder = open_folder(shared);
    if (!folder) ::_exit(10);
    auto file = create_partial_file(folder->get(), "f.part");
    // Its owner's, so that a protected hard link is no reason to refuse.
    if (!file || ::write(file->fd.get(), "data", 4) != 4 || ::fchown(file->fd.get(), kNobody, kNobody) != 0) {
      ::_exit(11);
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(12);
    // A change of user hands the process's /proc entries to root; they are its own again.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(13);
    const auto moved = finalize_partial_file(folder->get(), "f.part", "f", false, file->fd.get());
    ::_exit(moved ? 0 : 14);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vtest::read_file(shared / "f"), "data");
  EXPECT_FALSE(fs::exists(shared / "f.part"));
}

// Whether this process holds a descriptor of the file (dev, inode) `st`.
bool holds_file(const struct stat& st) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat held{};
    if (::stat(entry.path().c_str(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) return true;
  }
  return false;
}

// The replaced file is let go of once the reply is out, so nothing keeps its data.
TEST_F(FileSessionTest, OverwriteReplacesTheTarget) {
  const auto target = dir / "old.txt";
  vtest::write_file(target, "old contents");
  struct stat old{};
  ASSERT_EQ(::stat(target.c_str(), &old), 0);
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(3, target, 3, true));
    co_await c.next_into(out);
    co_await c.send(chunk(3, "new"));
    co_await c.next_into(out);
    co_await c.send(upload_end(3, sha_of("new")));
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{3}, file::Ack{3, 3}, file::UploadDone{3}}));
  EXPECT_EQ(vtest::read_file(target), "new");
  EXPECT_TRUE(vtest::eventually([&] { return !holds_file(old); }));
}

TEST_F(FileSessionTest, CancelEndsAnUploadSilentlyAndLaterChunksAreIgnored) {
  const auto target = dir / "cancelled.bin";
  std::vector<std::string> partial_while_running;
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(4, target, 100));
    co_await c.next_into(out);
    co_await c.send(chunk(4, "part"));
    co_await c.next_into(out);
    partial_while_running = partial_files(dir.path());
    co_await c.send(cancel(4));
    co_await c.send(chunk(4, "more"));
    co_await c.send(upload_end(4, sha_of("partmore")));
    auto before = co_await c.until_listing(99, dir.path());
    out.insert(out.end(), before.begin(), before.end());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{4}, file::Ack{4, 4}}));
  EXPECT_EQ(partial_while_running.size(), 1u);
  EXPECT_TRUE(agent.wait_for_log("파일 전송 4 취소 요청 — \"viewer-1\""));
  EXPECT_TRUE(agent.wait_for_log("파일 올림 취소·끊김 4 — \"viewer-1\""));
  EXPECT_TRUE(partial_files(dir.path()).empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileSessionTest, TwoUploadsToOneTargetHaveTheirOwnPartialFiles) {
  const auto target = dir / "twice.txt";
  std::vector<std::string> partials;
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(1, target, 5));
    co_await c.next_into(out);
    co_await c.send(upload_start(2, target, 6));
    co_await c.next_into(out);
    partials = partial_files(dir.path());
    co_await c.send(chunk(1, "first"));
    co_await c.next_into(out);
    co_await c.send(upload_end(1, sha_of("first")));
    co_await c.next_into(out);
    co_await c.send(chunk(2, "second"));
    co_await c.next_into(out);
    co_await c.send(upload_end(2, sha_of("second")));
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{
                     file::UploadReady{1}, file::UploadReady{2}, file::Ack{1, 5}, file::UploadDone{1}, file::Ack{2, 6},
                     error_msg(2, FileErrorCode::Exists, "올리는 사이에 같은 이름의 파일이 생겼습니다")}));
  ASSERT_EQ(partials.size(), 2u);
  std::sort(partials.begin(), partials.end(),
            [](const auto& a, const auto& b) { return partial_counter_of(a) < partial_counter_of(b); });
  const auto pid = std::to_string(::getpid());
  EXPECT_TRUE(partials[0].starts_with("twice.txt." + pid + "-")) << partials[0];
  EXPECT_EQ(partial_counter_of(partials[1]), partial_counter_of(partials[0]) + 1);
  EXPECT_EQ(vtest::read_file(target), "first");
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST_F(FileSessionTest, ALinkPlantedAtTheNextPartialNameIsNeitherFollowedNorRemoved) {
  const auto target = dir / "doc.txt";
  const auto victim = dir / "victim.txt";
  vtest::write_file(victim, "precious");
  int first_counter = 0;
  fs::path planted;
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(1, target, 1));
    co_await c.next_into(out);
    const auto partials = partial_files(dir.path());
    if (partials.size() != 1) co_return out;
    first_counter = partial_counter_of(partials[0]);
    planted = dir / ("doc.txt." + std::to_string(::getpid()) + "-" + std::to_string(first_counter + 1) +
                     ".pelloquarden-part");
    fs::create_symlink(victim, planted);
    co_await c.send(cancel(1));
    co_await c.send(upload_start(2, target, 3, true));
    co_await c.next_into(out);
    co_await c.send(chunk(2, "new"));
    co_await c.next_into(out);
    co_await c.send(upload_end(2, sha_of("new")));
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got,
            (std::vector<FileMsg>{file::UploadReady{1}, file::UploadReady{2}, file::Ack{2, 3}, file::UploadDone{2}}));
  EXPECT_EQ(vtest::read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
  EXPECT_EQ(vtest::read_file(target), "new");
}

TEST_F(FileSessionTest, ClosingTheConnectionRemovesThePartialFile) {
  const auto target = dir / "dropped.bin";
  bool had_partial = false;
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(5, target, 10));
    co_await c.next_into(out);
    had_partial = partial_files(dir.path()).size() == 1;
    c.raw().stream().close();
    co_return out;
  });
  EXPECT_EQ(got, std::vector<FileMsg>{file::UploadReady{5}});
  EXPECT_TRUE(had_partial);
  EXPECT_TRUE(agent.wait_for_log("파일 올림 취소·끊김 5 — \"viewer-1\""));
  EXPECT_TRUE(partial_files(dir.path()).empty());
  EXPECT_FALSE(fs::exists(target));
}

// ---- Downloads

TEST_F(FileSessionTest, DownloadOfNothingIsBeginAndEnd) {
  vtest::write_file(dir / "empty", "");
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(download(1, dir / "empty"));
    co_await c.next_into(out);
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::DownloadBegin{1, 0}, file::DownloadEnd{1, sha_of("")}}));
}

TEST_F(FileSessionTest, DownloadStopsAtTheWindowUntilAnAckArrives) {
  const auto path = dir / "big.bin";
  const auto contents = random_bytes(kWindow + 1);
  vtest::write_file(path, contents);
  std::vector<std::size_t> chunk_sizes;
  std::vector<FileMsg> before_ack, after_ack;
  std::string received;
  viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    co_await c.send(download(1, path));
    auto begin = co_await c.next();
    before_ack.push_back(begin);
    for (int i = 0; i < 16; ++i) {
      auto msg = co_await c.next();
      if (auto* ch = std::get_if<file::Chunk>(&msg)) {
        chunk_sizes.push_back(ch->data.size());
        received.append(ch->data.begin(), ch->data.end());
      }
    }
    // Nothing more comes before the listing's reply: the agent waits for an Ack.
    auto held = co_await c.until_listing(50, dir.path());
    before_ack.insert(before_ack.end(), held.begin(), held.end());
    co_await c.send(ack(1, 1));
    for (int i = 0; i < 2; ++i) {
      auto msg = co_await c.next();
      if (auto* ch = std::get_if<file::Chunk>(&msg)) received.append(ch->data.begin(), ch->data.end());
      after_ack.push_back(std::move(msg));
    }
    co_return std::vector<FileMsg>{};
  });
  EXPECT_EQ(before_ack, std::vector<FileMsg>{FileMsg(file::DownloadBegin{1, kWindow + 1})});
  EXPECT_EQ(chunk_sizes, std::vector<std::size_t>(16, kChunk));
  ASSERT_EQ(after_ack.size(), 2u);
  EXPECT_EQ(after_ack[0], FileMsg(file::Chunk{1, bytes_of(contents.substr(kWindow))}));
  EXPECT_EQ(after_ack[1], FileMsg(file::DownloadEnd{1, sha256sum_of(path)}));
  EXPECT_EQ(received, contents);
  EXPECT_TRUE(agent.wait_for_log("파일 받기 완료 1 — \"" + path.string() + "\" (4194305 B)"));
}

TEST_F(FileSessionTest, ExactlyTheWindowIsSentWithoutAnyAck) {
  const auto path = dir / "window.bin";
  vtest::write_file(path, random_bytes(kWindow));
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(download(1, path));
    for (int i = 0; i < 18; ++i) {
      auto msg = co_await c.next();
      if (!std::holds_alternative<file::Chunk>(msg)) out.push_back(std::move(msg));
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::DownloadBegin{1, kWindow}, file::DownloadEnd{1, sha256sum_of(path)}}));
}

TEST_F(FileSessionTest, RefusedDownloads) {
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    FileMsg reply;
  };
  const std::vector<Case> cases = {
      {dir / "folder", error_msg(1, FileErrorCode::Invalid, "폴더는 받을 수 없습니다")},
      {dir / "missing", error_msg(1, FileErrorCode::NotFound, "열 수 없음: No such file or directory (os error 2)")},
      // A FIFO without a writer would block an open for reading for good.
      {dir / "fifo", error_msg(1, FileErrorCode::Invalid, "일반 파일이 아닙니다")},
      {"", error_msg(1, FileErrorCode::Invalid, "절대 경로가 아닙니다(예: /폴더/파일): ")},
  };
  for (const auto& c : cases) {
    const auto got = viewer([&](FileClient& client) -> awaitable<std::vector<FileMsg>> {
      co_await client.send(download(1, c.path));
      auto reply = co_await client.next();
      co_return std::vector<FileMsg>{reply};
    });
    EXPECT_EQ(got, std::vector<FileMsg>{c.reply}) << c.path;
  }
  EXPECT_TRUE(agent.wait_for_log("파일 받기 실패 1 — \"" + (dir / "fifo").string() + "\" — 일반 파일이 아닙니다"));
}

TEST_F(FileSessionTest, CancelDuringTheWindowWaitEndsTheDownload) {
  const auto path = dir / "big.bin";
  vtest::write_file(path, random_bytes(kWindow + kChunk));
  const auto after = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    co_await c.send(download(3, path));
    for (int i = 0; i < 17; ++i) co_await c.next();
    co_await c.send(cancel(3));
    co_await c.send(ack(3, kWindow));
    co_return co_await c.until_listing(60, dir.path());
  });
  EXPECT_EQ(after, std::vector<FileMsg>{});
  EXPECT_TRUE(agent.wait_for_log("파일 받기 취소·끊김 3 — \"viewer-1\""));
}

// ---- The registry as the viewer sees it

TEST_F(FileSessionTest, AtMostFourTransfersAndOneIdAtATime) {
  for (int i = 0; i < 5; ++i) vtest::write_file(dir / ("f" + std::to_string(i)), random_bytes(kWindow + 1));
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    for (std::uint32_t id = 1; id <= 4; ++id) co_await c.send(download(id, dir / ("f" + std::to_string(id))));
    co_await c.send(download(2, dir / "f0"));  // a running id is refused before the count
    co_await c.send(download(5, dir / "f0"));
    co_await c.send(upload_start(6, dir / "up", 1));
    auto seen = co_await c.until_listing(70, dir.path());
    for (auto& msg : seen) {
      if (std::holds_alternative<file::Error>(msg)) out.push_back(std::move(msg));
    }
    // Once one has been cancelled, a start is accepted again.
    co_await c.send(cancel(1));
    co_await c.send(download(5, dir / "f0"));
    for (;;) {
      auto msg = co_await c.next();
      if (const auto* begin = std::get_if<file::DownloadBegin>(&msg); begin && begin->id == 5) {
        out.push_back(std::move(msg));
        break;
      }
      if (msg == kEnded) break;
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{error_msg(2, FileErrorCode::Invalid, "같은 id 의 전송이 진행 중"),
                                       error_msg(5, FileErrorCode::Busy, "동시 전송은 4개까지입니다"),
                                       error_msg(6, FileErrorCode::Busy, "동시 전송은 4개까지입니다"),
                                       file::DownloadBegin{5, kWindow + 1}}));
}

TEST_F(FileSessionTest, OversizedChunksAbortTheirTransfer) {
  const auto path = dir / "big.bin";
  vtest::write_file(path, random_bytes(kWindow + 1));
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(1, dir / "up.bin", 2 * kChunk));
    co_await c.next_into(out);
    co_await c.send(chunk(1, proto::Bytes(kChunk, 'x')));
    co_await c.next_into(out);
    co_await c.send(chunk(1, proto::Bytes(kChunk + 1, 'x')));
    co_await c.next_into(out);
    co_await c.send(download(2, path));
    for (int i = 0; i < 17; ++i) co_await c.next();
    co_await c.send(chunk(2, proto::Bytes(kChunk + 1, 'x')));
    co_await c.next_into(out);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{1}, file::Ack{1, kChunk},
                                       error_msg(1, FileErrorCode::Invalid, "조각이 너무 큽니다"),
                                       error_msg(2, FileErrorCode::Invalid, "조각이 너무 큽니다")}));
  EXPECT_TRUE(agent.wait_for_log("파일 전송 2 중단 — 조각이 너무 큽니다 — \"viewer-1\""));
  EXPECT_TRUE(vtest::eventually([&] { return partial_files(dir.path()).empty(); }));
}

TEST_F(FileSessionTest, ASecondUploadEndIsIgnored) {
  const auto got = viewer([&](FileClient& c) -> awaitable<std::vector<FileMsg>> {
    std::vector<FileMsg> out;
    co_await c.send(upload_start(1, dir / "once.txt", 2));
    co_await c.next_into(out);
    co_await c.send(chunk(1, "ok"));
    co_await c.next_into(out);
    co_await c.send(upload_end(1, sha_of("ok")));
    co_await c.next_into(out);
    co_await c.send(upload_end(1, sha_of("ok")));
    co_await c.send(chunk(1, "late"));
    co_await c.send(ack(1, 5));
    auto rest = co_await c.until_listing(80, dir.path());
    out.insert(out.end(), rest.begin(), rest.end());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<FileMsg>{file::UploadReady{1}, file::Ack{1, 2}, file::UploadDone{1}}));
  EXPECT_EQ(vtest::read_file(dir / "once.txt"), "ok");
}

// One upload task alone, on a runtime of one worker whose pool has one thread, which the test can hold so
// that the task's file work waits; the test reads the normal queue and feeds the upload queue itself.
class UploadTaskTest : public ::testing::Test {
 protected:
  ~UploadTaskTest() override {
    release_pool();
    runtime.shutdown(std::chrono::seconds(10));
  }

  void start(const fs::path& target, std::uint64_t size) {
    auto [sender, receiver] = UploadQueue::make(UPLOAD_QUEUE_DEPTH);
    queue.emplace(std::move(sender));
    TransferContext context{
        1, out.sender, token, std::make_shared<const std::string>("viewer"), runtime.handle().pool, nullptr};
    rt::spawn(runtime.executor(),
              receive_upload(UploadRequest{target.string(), size, false}, std::move(receiver), std::move(context)));
  }
  void push(UploadItem item) { ASSERT_EQ(queue->try_push(std::move(item)), rt::PushResult::Pushed); }
  // The next File message the task queued; kEnded if none comes.
  FileMsg next() { return next_file_msg(out.receiver); }
  bool nothing_queued() { return !out.receiver.try_pop(); }
  // Takes the pool's only thread until release_pool().
  void hold_pool() {
    hold.emplace(runtime.pool());
    ASSERT_TRUE(vtest::eventually([&] { return hold->started(); }));
  }
  void release_pool() {
    if (hold) hold->release();
  }

  base::log::ScopedCapture capture{base::log::Level::Info};
  vtest::TempDir dir{kShmPrefix};
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .pool = rt::BlockingPoolOptions{.max_threads = 1}}};
  OutgoingQueue::Ends out = OutgoingQueue::make(OutgoingQueue::unbounded);
  rt::CancellationToken token;
  std::optional<UploadQueue::Sender> queue;
  std::optional<PoolHold> hold;
};

// Chunks and the End that all arrive while the pool is busy: once it is free, the one pool thread writes
// every chunk before it hashes them, so each is acknowledged while the hashing is behind, and the End waits
// for the hashing rather than taking the digest of part of the data. (Fewer chunks than the writer takes
// ahead, so that nothing else waits for the hashing first; a few rounds, since the task may still come too
// late to find the hashing behind.)
TEST_F(UploadTaskTest, AnEndThatOvertakesTheHashingWaitsForIt) {
  constexpr std::size_t kChunks = 7;
  const auto data = random_bytes(kChunks * kChunk);
  std::vector<FileMsg> expected;
  for (std::uint64_t n = 1; n <= kChunks; ++n) expected.push_back(file::Ack{1, n * kChunk});
  expected.push_back(file::UploadDone{1});
  for (int round = 0; round < 3; ++round) {
    const auto target = dir / ("up-" + std::to_string(round));
    start(target, data.size());
    ASSERT_EQ(next(), FileMsg(file::UploadReady{1}));
    hold_pool();
    for (std::size_t n = 0; n < kChunks; ++n) {
      push(upload_item::Data{proto::Bytes(data.begin() + n * kChunk, data.begin() + (n + 1) * kChunk)});
    }
    push(upload_item::End{sha_of(data)});
    release_pool();
    std::vector<FileMsg> got;
    for (std::size_t n = 0; n < expected.size(); ++n) got.push_back(next());
    EXPECT_EQ(got, expected) << round;
    EXPECT_EQ(vtest::read_file(target), data) << round;
  }
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

// A failed upload removes its partial file on the pool, not on the connection's strand, and its Error goes
// out only once the file is gone.
TEST_F(UploadTaskTest, AFailedUploadRemovesItsPartialFileOnThePool) {
  const auto target = dir / "up.bin";
  start(target, 3);
  ASSERT_EQ(next(), FileMsg(file::UploadReady{1}));
  ASSERT_EQ(partial_files(dir.path()).size(), 1u);
  hold_pool();
  push(upload_item::Data{bytes_of("four")});
  // The task has ended once it refuses items.
  ASSERT_TRUE(vtest::eventually([&] { return queue->try_push(upload_item::End{}) == rt::PushResult::Closed; }));
  EXPECT_EQ(partial_files(dir.path()).size(), 1u) << "removed on the strand";
  EXPECT_TRUE(nothing_queued());
  release_pool();
  EXPECT_EQ(next(), error_msg(1, FileErrorCode::Invalid, "알린 크기보다 많은 데이터"));
  EXPECT_TRUE(partial_files(dir.path()).empty());
  EXPECT_TRUE(capture.contains("파일 올림 실패 1 — \"" + target.string() + "\" — 알린 크기보다 많은 데이터"));
}

// A writer of a partial file on tmpfs, with a pool of its own.
class UploadWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<UploadWriter> make_writer(std::shared_ptr<SpareBuffers> spares = nullptr) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return std::make_shared<UploadWriter>(UniqueFd(fd), pool, bell.sender, std::move(spares));
  }
  // Whether `n` chunks are written and hashed, in time.
  bool reaches(const UploadWriter& writer, std::size_t n) {
    return vtest::eventually([&] {
      const auto p = writer.progress();
      return p.written == n && p.hashed == n;
    });
  }

  vtest::TempDir dir{std::string(kShmPrefix)};
  std::filesystem::path path = dir / "part";
  std::shared_ptr<rt::BlockingPool> pool = std::make_shared<rt::BlockingPool>();
  UploadBell::Ends bell = UploadBell::make(1);
};

// Chunks of different sizes through both lanes: the file holds them in order, the digest is theirs, and
// the buffers of the large chunks come back to the spares once both lanes are done with them (their own
// storage, not a copy), up to the number kept; a small one does not.
TEST_F(UploadWriterTest, WritesAndHashesInOrderAndHandsEachBufferBack) {
  auto spares = std::make_shared<SpareBuffers>();
  auto writer = make_writer(spares);
  const auto data = random_bytes(5 * kChunk + 5);
  std::vector<const std::uint8_t*> storage;
  std::size_t at = 0;
  for (const std::size_t size : {kChunk, std::size_t{5}, kChunk, kChunk, kChunk, kChunk}) {
    proto::Bytes bytes{0xAA, 0xBB};  // a message head before the data, as in a frame's payload
    bytes.insert(bytes.end(), data.begin() + at, data.begin() + at + size);
    at += size;
    storage.push_back(bytes.data());
    writer->add(upload_item::Data{std::move(bytes), 2});
  }
  ASSERT_TRUE(reaches(*writer, 6));
  EXPECT_FALSE(writer->progress().error);
  EXPECT_EQ(writer->digest(), sha_of(data));
  ASSERT_TRUE(writer->flush());
  EXPECT_EQ(vtest::read_file(path), data);
  writer.reset();
  std::vector<const std::uint8_t*> back;
  for (auto b = spares->take(); b.capacity() != 0; b = spares->take()) back.push_back(b.data());
  EXPECT_EQ(back.size(), SpareBuffers::KEPT);
  storage.erase(storage.begin() + 1);  // the small one's
  for (const auto* p : back) EXPECT_NE(std::find(storage.begin(), storage.end(), p), storage.end());
  EXPECT_TRUE(pool->shutdown(std::chrono::seconds(10)));
}

// Chunks that come one at a time, each once the one before is written and hashed, as a viewer slower than
// the disk sends them: the job that writes each one hashes it too, and none is left unhashed.
TEST_F(UploadWriterTest, ChunksOneAtATimeAreEachWrittenAndHashed) {
  auto writer = make_writer();
  const auto data = random_bytes(4 * kChunk);
  for (std::size_t n = 1; n <= 4; ++n) {
    writer->add(upload_item::Data{proto::Bytes(data.begin() + (n - 1) * kChunk, data.begin() + n * kChunk), 0});
    ASSERT_TRUE(reaches(*writer, n)) << n;
  }
  EXPECT_FALSE(writer->progress().error);
  EXPECT_EQ(writer->digest(), sha_of(data));
  ASSERT_TRUE(writer->flush());
  EXPECT_EQ(vtest::read_file(path), data);
  EXPECT_TRUE(pool->shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace agent::testing
