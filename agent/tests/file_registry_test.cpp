// The transfer registry of one connection, driven directly with a normal queue the test reads.

#include <filesystem>

#include "file/transfers.hpp"
#include "file/upload.hpp"
#include "file_test_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "server/disconnect.hpp"
#include "testing/eventually.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using proto::FileErrorCode;
using proto::FileMsg;
namespace file = proto::file;

constexpr std::uint64_t kWindow = 0x400000;

// A FileTransfers on a one-worker runtime, so that the test's calls and the tasks take turns.
class Registry {
 public:
  explicit Registry(std::size_t queue = OutgoingQueue::unbounded, FileOptions options = {},
                    std::size_t pool_threads = 64)
      : runtime_(rt::RuntimeOptions{.workers = 1, .pool = rt::BlockingPoolOptions{.max_threads = pool_threads}}),
        out_(OutgoingQueue::make(queue)) {
    const SessionContext context{out_.sender, "viewer", runtime_.executor()};
    files_ = std::make_unique<FileTransfers>(context, runtime_.handle().pool, std::move(options));
  }
  ~Registry() {
    files_.reset();
    runtime_.shutdown(std::chrono::milliseconds(2000));
  }

  FileTransfers& files() { return *files_; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  void spawn(asio::awaitable<void> task) { rt::spawn(runtime_.executor(), std::move(task)); }
  // Puts a frame of its own into the normal queue.
  void fill() { ASSERT_EQ(out_.sender.try_push(OutgoingFrame{proto::Channel::Control, {}}), rt::PushResult::Pushed); }
  std::optional<OutgoingFrame> pop() { return out_.receiver.try_pop(); }
  // The next File message the registry or its tasks queued; kEnded if none comes.
  FileMsg next() { return next_file_msg(out_.receiver); }
  bool log_has(std::string_view needle) const {
    return vtest::eventually([&] { return capture_.contains(needle); });
  }
  bool logged_now(std::string_view needle) const { return capture_.contains(needle); }

  vtest::TempDir dir{kShmPrefix};

 private:
  base::log::ScopedCapture capture_;
  rt::Runtime runtime_;
  OutgoingQueue::Ends out_;
  std::unique_ptr<FileTransfers> files_;
};

file::UploadStart start_of(std::uint32_t id, const fs::path& path, std::uint64_t size) {
  return file::UploadStart{id, path.string(), size, false};
}

// The upload task takes none of its items while the only pool thread is held by a listing (it cannot
// even prepare its file), nor after, since the normal queue is full; so they pile up in its queue of 20
// however the threads are scheduled.
TEST(FileRegistryTest, TheTwentyFirstWaitingItemAbortsTheUpload) {
  for (const bool end_last : {false, true}) {
    HeldListings held;
    FileOptions options;
    options.list = held.function();
    Registry reg(1, options, 1);
    reg.fill();
    reg.run(reg.files().list(file::List{9, reg.dir.path().string()}));
    ASSERT_TRUE(vtest::eventually([&] { return held.entered() == 1; }));
    reg.run(reg.files().start_upload(start_of(1, reg.dir / "x.bin", 100)));
    for (int i = 0; i < 20; ++i) reg.run(reg.files().chunk(file::Chunk{1, bytes_of("abcde")}));
    ASSERT_EQ(reg.files().transfer_count(), 1u);
    if (end_last) {
      reg.spawn(reg.files().upload_end(file::UploadEnd{1, sha_of("")}));
    } else {
      reg.spawn(reg.files().chunk(file::Chunk{1, bytes_of("f")}));
    }
    ASSERT_TRUE(reg.log_has("파일 전송 1 중단 — 확인(Ack)을 기다리지 않고 너무 많이 보냈습니다 — \"viewer\""));
    ASSERT_TRUE(reg.pop());  // room for the abort's reply
    EXPECT_EQ(reg.next(), error_msg(1, FileErrorCode::Invalid, "확인(Ack)을 기다리지 않고 너무 많이 보냈습니다"));
    EXPECT_EQ(reg.files().transfer_count(), 0u);
    held.open();
    EXPECT_TRUE(std::holds_alternative<file::Listing>(reg.next()));
    EXPECT_TRUE(reg.log_has("파일 올림 취소·끊김 1 — \"viewer\""));
    EXPECT_TRUE(vtest::eventually([&] { return partial_files(reg.dir.path()).empty(); }));
    EXPECT_FALSE(reg.pop()) << "end_last " << end_last;
  }
}

TEST(FileRegistryTest, TheNewestAckWinsEvenWhenItIsSmaller) {
  Registry reg;
  const auto path = reg.dir / "big.bin";
  vtest::write_file(path, std::string(2 * kWindow + 1, 'z'));
  reg.run(reg.files().start_download(file::Download{1, path.string()}));
  EXPECT_EQ(reg.next(), FileMsg(file::DownloadBegin{1, 2 * kWindow + 1}));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(std::holds_alternative<file::Chunk>(reg.next()));
  // Both in one turn of the loop: the task only ever sees the smaller value.
  const auto two_acks = [](FileTransfers& files) -> asio::awaitable<void> {
    const file::Ack big{1, kWindow};
    const file::Ack small{1, 1};
    co_await files.ack(big);
    co_await files.ack(small);
  };
  reg.run(two_acks(reg.files()));
  reg.run(reg.files().list(file::List{9, reg.dir.path().string()}));
  EXPECT_TRUE(std::holds_alternative<file::Listing>(reg.next())) << "a chunk went out past the window";
  reg.run(reg.files().ack(file::Ack{1, kWindow}));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(std::holds_alternative<file::Chunk>(reg.next()));
  reg.run(reg.files().list(file::List{10, reg.dir.path().string()}));
  EXPECT_TRUE(std::holds_alternative<file::Listing>(reg.next()));
}

TEST(FileRegistryTest, MessagesForUnknownOrOtherTransfersChangeNothing) {
  Registry reg;
  reg.run(reg.files().start_upload(start_of(1, reg.dir / "u.bin", 10)));
  EXPECT_EQ(reg.next(), FileMsg(file::UploadReady{1}));
  reg.run(reg.files().ack(file::Ack{1, 5}));   // an Ack for an upload
  reg.run(reg.files().ack(file::Ack{77, 5}));  // and for nobody
  reg.run(reg.files().cancel(file::Cancel{77}));
  reg.run(reg.files().chunk(file::Chunk{77, bytes_of("x")}));
  reg.run(reg.files().chunk(file::Chunk{77, proto::Bytes(0x40001, 0)}));
  reg.run(reg.files().upload_end(file::UploadEnd{77, sha_of("")}));
  EXPECT_EQ(reg.files().transfer_count(), 1u);
  reg.run(reg.files().list(file::List{9, reg.dir.path().string()}));
  EXPECT_TRUE(std::holds_alternative<file::Listing>(reg.next()));
  EXPECT_FALSE(reg.pop());
}

TEST(FileRegistryTest, TheIdOfAFinishedTransferCanBeUsedAgain) {
  Registry reg;
  for (int round = 0; round < 2; ++round) {
    reg.run(reg.files().start_upload(start_of(1, reg.dir / ("f" + std::to_string(round)), 0)));
    EXPECT_EQ(reg.next(), FileMsg(file::UploadReady{1}));
    reg.run(reg.files().upload_end(file::UploadEnd{1, sha_of("")}));
    EXPECT_EQ(reg.next(), FileMsg(file::UploadDone{1}));
    ASSERT_TRUE(vtest::eventually([&] { return reg.files().entry(1)->task.is_finished(); }));
  }
  EXPECT_EQ(reg.files().transfer_count(), 1u);  // the finished one waits for the next prune
  reg.run(reg.files().cancel(file::Cancel{1}));
  EXPECT_EQ(reg.files().transfer_count(), 0u);
  EXPECT_FALSE(reg.pop());
}

// The only pool thread is held by a listing, so the upload task is stuck in a job nothing can cancel.
TEST(FileRegistryTest, AStuckTransferDoesNotHoldUpTheSessionEnd) {
  HeldListings held;
  FileOptions options;
  options.shutdown_wait = std::chrono::milliseconds(200);
  options.list = held.function();
  Registry reg(OutgoingQueue::unbounded, options, 1);
  reg.run(reg.files().list(file::List{1, reg.dir.path().string()}));
  ASSERT_TRUE(vtest::eventually([&] { return held.entered() == 1; }));
  reg.run(reg.files().start_upload(start_of(2, reg.dir / "stuck.bin", 5)));
  const auto started = std::chrono::steady_clock::now();
  reg.run(reg.files().shutdown());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_TRUE(reg.log_has("파일 전송 정리가 200ms 안에 끝나지 않음 — \"viewer\""));
  held.open();
  EXPECT_TRUE(reg.log_has("파일 올림 취소·끊김 2 — \"viewer\""));
  EXPECT_TRUE(vtest::eventually([&] { return partial_files(reg.dir.path()).empty(); }));
}

TEST(FileRegistryTest, ShutdownWaitsForTransfersThatEndOnTheirToken) {
  Registry reg;
  reg.run(reg.files().start_upload(start_of(1, reg.dir / "a.bin", 5)));
  EXPECT_EQ(reg.next(), FileMsg(file::UploadReady{1}));
  reg.run(reg.files().shutdown());
  // The task had ended by the time shutdown returned: its partial file is gone already.
  EXPECT_TRUE(partial_files(reg.dir.path()).empty());
  EXPECT_TRUE(reg.log_has("파일 올림 취소·끊김 1 — \"viewer\""));
  EXPECT_FALSE(reg.logged_now("정리가"));
}

// An upload aborted while a job of its own waits for the pool unwinds at that wait. It must not take the
// abort for a failed job and go on to report "폴더를 만들 수 없음".
TEST(FileRegistryTest, AnAbortedUploadUnwindsInsteadOfGoingOn) {
  base::log::ScopedCapture capture;
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 1, .pool = rt::BlockingPoolOptions{.max_threads = 1}});
  auto out = OutgoingQueue::make();
  vtest::TempDir dir{kShmPrefix};
  // Runs once everything the single worker had queued before it has run.
  const auto settle = [&] { runtime.block_on(rt::nothing()); };

  auto first = std::make_unique<PoolHold>(runtime.pool());
  auto [queue, queue_rx] = UploadQueue::make(UPLOAD_QUEUE_DEPTH);
  const TransferContext context{1, out.sender, rt::CancellationToken(), std::make_shared<const std::string>("viewer"),
                                runtime.handle().pool};
  const auto target = dir.path() / "new" / "sub" / "a.bin";
  auto task = rt::spawn_abortable(
      runtime.executor(), receive_upload(UploadRequest{target.string(), 5, false}, std::move(queue_rx), context));
  ASSERT_TRUE(vtest::eventually([&] { return capture.contains("파일 올림 시작 1"); }));
  settle();  // the target's probe is queued behind the first hold
  PoolHold second(runtime.pool());
  first->release();  // the probe runs, then the second hold takes the thread
  ASSERT_TRUE(vtest::eventually([&] { return second.started(); }));
  settle();  // the folder job is queued behind the second hold
  task.abort();
  second.release();
  ASSERT_TRUE(vtest::eventually([&] { return task.is_finished(); }));

  EXPECT_FALSE(capture.contains("파일 올림 실패"));
  EXPECT_FALSE(out.receiver.try_pop());
  runtime.shutdown(std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace agent::testing
