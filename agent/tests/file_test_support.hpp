#pragma once

// Helpers of the File channel tests: folders on tmpfs, message matchers and digests, a hold on the blocking pool.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/outgoing.hpp"
#include "agent_harness.hpp"
#include "file/listing.hpp"
#include "file/sha256.hpp"
#include "proto/agent_msg.hpp"
#include "runtime/blocking.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace agent::testing {

// Real files on tmpfs.
inline constexpr std::string_view kShmPrefix = "/dev/shm/agent-files";

inline Digest sha_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hash.finish();
}

inline proto::Bytes bytes_of(std::string_view text) { return proto::Bytes(text.begin(), text.end()); }

// The partial files in `dir`, by name.
inline std::vector<std::string> partial_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    const auto name = item.path().filename().string();
    if (name.ends_with(".pelloquarden-part")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The counter in "<name>.<pid>-<n>.pelloquarden-part".
inline int partial_counter_of(std::string_view name) {
  const auto end = name.rfind(".pelloquarden-part");
  const auto dash = name.rfind('-', end);
  return std::stoi(std::string(name.substr(dash + 1, end - dash - 1)));
}

inline proto::FileMsg error_msg(std::uint32_t id, proto::FileErrorCode code, std::string_view text) {
  return proto::file::Error{id, code, std::string(text)};
}

// Stands for the end of the connection where a message was expected.
inline const proto::FileMsg kEnded = proto::file::Error{0xFFFFFFFF, proto::FileErrorCode::Io, "connection ended"};

inline proto::FileMsg upload_start(std::uint32_t id, const std::filesystem::path& path, std::uint64_t size,
                                   bool overwrite = false) {
  return proto::file::UploadStart{id, path.string(), size, overwrite};
}
inline proto::FileMsg upload_end(std::uint32_t id, Digest sha) { return proto::file::UploadEnd{id, sha}; }
inline proto::FileMsg chunk(std::uint32_t id, proto::Bytes data) { return proto::file::Chunk{id, std::move(data)}; }
inline proto::FileMsg chunk(std::uint32_t id, std::string_view text) { return chunk(id, bytes_of(text)); }
inline proto::FileMsg download(std::uint32_t id, const std::filesystem::path& path) {
  return proto::file::Download{id, path.string()};
}
inline proto::FileMsg cancel(std::uint32_t id) { return proto::file::Cancel{id}; }
inline proto::FileMsg ack(std::uint32_t id, std::uint64_t received) { return proto::file::Ack{id, received}; }
inline proto::FileMsg list(std::uint32_t id, const std::filesystem::path& path) {
  return proto::file::List{id, path.string()};
}

// The viewer's side of the File channel.
class FileClient {
 public:
  explicit FileClient(TestClient client) : client_(std::move(client)) {}

  asio::awaitable<bool> send(proto::FileMsg msg) {
    const auto payload = proto::encode_file_msg(msg);
    co_return co_await client_.send_frame(proto::Channel::File, payload);
  }
  // The next File message; kEnded when the connection ends first. Control frames are passed over.
  asio::awaitable<proto::FileMsg> next() {
    for (;;) {
      auto frame = co_await client_.read();
      if (!frame) co_return kEnded;
      if (frame->channel != proto::Channel::File) continue;
      auto msg = proto::decode_file_msg(frame->payload);
      if (!msg) co_return kEnded;
      co_return std::move(*msg);
    }
  }
  // The next message appended to `out`: a statement of its own where a result is collected.
  asio::awaitable<void> next_into(std::vector<proto::FileMsg>& out) {
    auto msg = co_await next();
    out.push_back(std::move(msg));
  }
  // The reply to a listing of `folder` under id `probe`: everything before it came first, so a message
  // the agent should not have sent would show up in `before`.
  asio::awaitable<std::vector<proto::FileMsg>> until_listing(std::uint32_t probe, std::filesystem::path folder) {
    co_await send(list(probe, folder));
    std::vector<proto::FileMsg> before;
    for (;;) {
      auto msg = co_await next();
      if (msg == kEnded) co_return before;
      if (const auto* l = std::get_if<proto::file::Listing>(&msg); l && l->id == probe) co_return before;
      before.push_back(std::move(msg));
    }
  }
  TestClient& raw() { return client_; }

 private:
  TestClient client_;
};

inline asio::awaitable<std::optional<FileClient>> file_client(asio::ip::tcp::endpoint endpoint) {
  auto client = co_await logged_in_client(endpoint);
  if (!client) co_return std::nullopt;
  co_return FileClient(std::move(*client));
}

// The next File message queued on `out`; kEnded if none comes.
inline proto::FileMsg next_file_msg(OutgoingQueue::Receiver& out) {
  std::optional<OutgoingFrame> frame;
  if (!vtest::eventually([&] { return (frame = out.try_pop()).has_value(); })) return kEnded;
  return proto::decode_file_msg(frame->payload).value();
}

// A job that holds the pool's only thread until released.
class PoolHold {
 public:
  explicit PoolHold(rt::BlockingPool& pool) {
    EXPECT_TRUE(rt::spawn_blocking(pool, [this, held = release_.get_future().share()] {
      started_ = true;
      held.wait();
    }));
  }
  ~PoolHold() { release(); }
  bool started() const { return started_; }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> started_{false};
  bool released_ = false;
};

// Listings that wait until the test lets them go.
class HeldListings {
 public:
  ListFunction function() {
    return [this](const std::string& path) {
      {
        std::unique_lock lock(mutex_);
        ++entered_;
        cv_.wait(lock, [&] { return open_; });
      }
      return list_directory(path);
    };
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace agent::testing
