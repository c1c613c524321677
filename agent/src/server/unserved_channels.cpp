#include "agent/server.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "channels.hpp"

namespace agent {

namespace {

// Nothing is answered, so a viewer never takes a dropped request for a done one.
void log_unserved(std::string_view channel, std::string_view user) {
  base::log::debug(LOG_TARGET, "{} 채널 메시지를 처리할 곳이 없어 버림 — {}", channel, base::quoted_for_log(user));
}

class UnservedCommands final : public CommandChannel {
 public:
  explicit UnservedCommands(std::string user) : user_(std::move(user)) {}
  asio::awaitable<void> start_command(std::uint32_t, std::string, bool) override {
    log_unserved("Command", user_);
    co_return;
  }
  void cancel(std::uint32_t) override { log_unserved("Command", user_); }

 private:
  std::string user_;
};

class UnservedFiles final : public FileChannel {
 public:
  explicit UnservedFiles(std::string user) : user_(std::move(user)) {}
  asio::awaitable<void> list(proto::file::List) override { return drop(); }
  asio::awaitable<void> start_upload(proto::file::UploadStart) override { return drop(); }
  asio::awaitable<void> upload_end(proto::file::UploadEnd) override { return drop(); }
  asio::awaitable<void> start_download(proto::file::Download) override { return drop(); }
  asio::awaitable<void> cancel(proto::file::Cancel) override { return drop(); }
  asio::awaitable<void> chunk(proto::file::Chunk) override { return drop(); }
  asio::awaitable<void> ack(proto::file::Ack) override { return drop(); }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  asio::awaitable<void> drop() {
    log_unserved("File", user_);
    co_return;
  }
  std::string user_;
};

}  // namespace

ChannelHandlers unserved_channels() {
  return ChannelHandlers{
      [](const SessionContext& ctx) -> std::unique_ptr<CommandChannel> {
        return std::make_unique<UnservedCommands>(ctx.user);
      },
      [](const SessionContext& ctx) -> std::unique_ptr<FileChannel> {
        return std::make_unique<UnservedFiles>(ctx.user);
      },
  };
}

}  // namespace agent
