// The File channel's pure rules: paths, error codes, partial names, the size check and the window.

#include <gtest/gtest.h>

#include <cerrno>

#include "file/download.hpp"
#include "file/file_error.hpp"
#include "file/file_ops.hpp"
#include "file/listing.hpp"
#include "file/sha256.hpp"
#include "file/upload.hpp"

namespace agent {
namespace {

using proto::FileErrorCode;

TEST(FileLogicTest, AbsolutePathRule) {
  const std::string refused = "절대 경로가 아닙니다(예: /폴더/파일): ";
  for (const std::string path : {"/", "/tmp", "/a/../b", "//server"}) {
    EXPECT_EQ(check_absolute_path(path), path);
  }
  for (const std::string path : {"", "tmp", "./a", "C:\\", "C:/Users", "\\\\?\\C:\\Windows"}) {
    EXPECT_EQ(check_absolute_path(path), file_fail(FileErrorCode::Invalid, refused + path)) << path;
  }
}

TEST(FileLogicTest, RefusedPathsEnterLogLinesQuoted) {
  const std::string path = "bad\npath";
  const auto refused = check_absolute_path(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "절대 경로가 아닙니다(예: /폴더/파일): bad\npath");
  EXPECT_EQ(error_text_for_log(refused.error(), path), "절대 경로가 아닙니다(예: /폴더/파일): \"bad\\npath\"");
  const FileError other{"읽기 실패: x", FileErrorCode::Io};
  EXPECT_EQ(error_text_for_log(other, path), "읽기 실패: x");
}

TEST(FileLogicTest, ErrnoToCode) {
  const std::vector<std::pair<int, FileErrorCode>> table = {
      {ENOENT, FileErrorCode::NotFound},
      {EACCES, FileErrorCode::PermissionDenied},
      {EPERM, FileErrorCode::PermissionDenied},
      {ENOTDIR, FileErrorCode::Io},
      {ELOOP, FileErrorCode::Io},
      {EIO, FileErrorCode::Io},
      {EEXIST, FileErrorCode::Io},
      {ENOSPC, FileErrorCode::Io},
  };
  for (const auto& [err, code] : table) {
    const auto error = file_error_from_io("앞말", base::IoError::from_errno(err));
    EXPECT_EQ(error.code, code) << err;
    EXPECT_EQ(error.text, "앞말: " + base::os_error_text(err));
  }
  EXPECT_EQ(file_error_from_io("읽기 실패", background_task_failed()),
            (FileError{"읽기 실패: background task failed", FileErrorCode::Io}));
}

TEST(FileLogicTest, SplitTarget) {
  struct Case {
    std::string path;
    std::optional<std::string> parent, name;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a", "b"},   {"/a/b/", "/a", "b"},          {"/a/./b/.", "/a", "b"},           {"/a", "/", "a"},
      {"//a//b", "/a", "b"}, {"/a/..", "/a", std::nullopt}, {"/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = split_target(c.path);
    EXPECT_EQ(parts.parent, c.parent) << c.path;
    EXPECT_EQ(parts.file_name, c.name) << c.path;
  }
}

TEST(FileLogicTest, PartialFileNames) {
  EXPECT_EQ(partial_file_path("/data/report.pdf", "4321-1"), "/data/report.pdf.4321-1.pelloquarden-part");
  EXPECT_EQ(partial_file_path("/data/report.pdf/", "4321-1"), "/data/report.pdf.4321-1.pelloquarden-part");
  EXPECT_EQ(partial_file_path("/top", "9-3"), "/top.9-3.pelloquarden-part");
  EXPECT_EQ(partial_file_path("/data/" + std::string(255, 'a'), "9-3"),
            "/data/" + std::string(233, 'a') + ".9-3.pelloquarden-part");
  const auto first = partial_file_token();
  const auto second = partial_file_token();
  const auto pid = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.starts_with(pid));
  ASSERT_TRUE(second.starts_with(pid));
  EXPECT_EQ(std::stoull(second.substr(pid.size())), std::stoull(first.substr(pid.size())) + 1);
}

// Names that would pass the limit lose the end of the target's part, never the token or the suffix, and
// never half a character.
TEST(FileLogicTest, LongPartialFileNamesKeepTheirSuffix) {
  const std::string korean = [] {
    std::string out;
    for (int i = 0; i < 85; ++i) out += "가";  // 3 bytes each: 255 bytes
    return out;
  }();
  struct Case {
    std::string file_name;
    std::size_t limit;
    std::string expected;
  };
  const std::string tail = ".9-3.pelloquarden-part";  // 22 bytes
  const std::vector<Case> cases = {
      {std::string(233, 'a'), 255, std::string(233, 'a') + tail},
      {std::string(234, 'a'), 255, std::string(233, 'a') + tail},
      {std::string(255, 'a'), 255, std::string(233, 'a') + tail},
      {korean, 255, korean.substr(0, 231) + tail},
      {"x" + korean, 255, "x" + korean.substr(0, 231) + tail},
      {"report.pdf", 30, "report.p" + tail},
      {"report.pdf", 10, tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partial_file_name(c.file_name, "9-3", c.limit), c.expected) << c.file_name.size() << " " << c.limit;
  }
}

// Items the task takes ahead keep counting against the limit until it begins on them.
TEST(FileLogicTest, UploadItemsTakenAheadStillCountAsWaiting) {
  auto [queue, queue_rx] = UploadQueue::make(3);
  const auto data = [] { return UploadItem(upload_item::Data{proto::Bytes{1}}); };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.try_push(data()), rt::PushResult::Pushed);
  EXPECT_EQ(queue.try_push(data()), rt::PushResult::Full);
  ASSERT_TRUE(queue_rx.try_pop());
  ASSERT_TRUE(queue_rx.try_pop());
  EXPECT_EQ(queue.try_push(data()), rt::PushResult::Full);
  queue_rx.begin_one();
  EXPECT_EQ(queue.try_push(data()), rt::PushResult::Pushed);
  EXPECT_EQ(queue.try_push(UploadItem(upload_item::End{})), rt::PushResult::Full);
  queue_rx.drop();
  EXPECT_EQ(queue.try_push(data()), rt::PushResult::Closed);
}

TEST(FileLogicTest, DigestHexIsLowerCase) {
  Sha256 hash;
  EXPECT_EQ(digest_hex(hash.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(digest_hex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileLogicTest, SizeCheckCannotWrap) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(exceeds_announced(0, 12, 12));
  EXPECT_TRUE(exceeds_announced(10, 3, 12));
  EXPECT_FALSE(exceeds_announced(10, 2, 12));
  EXPECT_TRUE(exceeds_announced(1, MAX, 10));  // received + n would wrap to 0
  EXPECT_FALSE(exceeds_announced(MAX - 1, 1, MAX));
}

TEST(FileLogicTest, DownloadWindow) {
  constexpr std::uint64_t CHUNK = FILE_CHUNK_SIZE;
  struct Case {
    std::uint64_t sent, acked, want;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {0, 0, CHUNK, true},
      {15 * CHUNK, 0, CHUNK, true},           // the 16th chunk fills the window exactly
      {16 * CHUNK, 0, 1, false},              // 4 MiB + 1 waits after 16 chunks
      {16 * CHUNK, 1, 1, true},               // any Ack releases the last byte
      {16 * CHUNK, 50 * CHUNK, CHUNK, true},  // beyond what was sent: nothing outstanding
      {32 * CHUNK, 16 * CHUNK, CHUNK, false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_allows(c.sent, c.acked, c.want), c.allowed) << c.sent << " " << c.acked;
}

TEST(FileLogicTest, ListingRules) {
  EXPECT_TRUE(listing_has_room(9999));
  EXPECT_FALSE(listing_has_room(10000));
  EXPECT_EQ(listing_time(-5), 0);
  EXPECT_EQ(listing_time(1700000000), 1700000000);
}

TEST(FileLogicTest, AckedBytesKeepsTheNewestValue) {
  auto acked = AckedBytes::make(0);
  EXPECT_EQ(acked.reader.current(), 0u);
  EXPECT_FALSE(acked.reader.take_change());
  acked.writer.set(100);
  acked.writer.set(7);
  EXPECT_EQ(acked.reader.current(), 7u);
  EXPECT_TRUE(acked.reader.take_change());
  EXPECT_FALSE(acked.reader.take_change());
  EXPECT_FALSE(acked.reader.writers_gone());
  {
    auto gone = std::move(acked.writer);
  }
  EXPECT_TRUE(acked.reader.writers_gone());
}

}  // namespace
}  // namespace agent
