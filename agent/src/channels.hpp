#pragma once

// The services behind the Command and File channels of an authenticated connection. The session loop
// decodes and routes; these do the work. Each session makes its own pair and drops them when it ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/outgoing.hpp"
#include "proto/agent_msg.hpp"
#include "spare_buffers.hpp"

namespace agent {

// What a session hands its services.
struct SessionContext {
  FrameSender frames;              // the connection's normal queue
  std::string user;                // the authenticated name; the label of the services' log lines
  asio::any_io_executor executor;  // the connection's strand
  // Where the payloads of large frames go back to the connection's reader once used; may be null.
  std::shared_ptr<SpareBuffers> spares;
};

class CommandChannel {
 public:
  // Ends every command that still runs.
  virtual ~CommandChannel() = default;

  // The session loop waits until this returns.
  virtual asio::awaitable<void> start_command(std::uint32_t id, std::string script, bool as_console_user) = 0;
  virtual void cancel(std::uint32_t id) = 0;
};

class FileChannel {
 public:
  virtual ~FileChannel() = default;

  // Each may wait for room in the normal queue when it answers; the session loop waits with it.
  virtual asio::awaitable<void> list(proto::file::List msg) = 0;
  virtual asio::awaitable<void> start_upload(proto::file::UploadStart msg) = 0;
  virtual asio::awaitable<void> upload_end(proto::file::UploadEnd msg) = 0;
  virtual asio::awaitable<void> start_download(proto::file::Download msg) = 0;
  virtual asio::awaitable<void> cancel(proto::file::Cancel msg) = 0;
  virtual asio::awaitable<void> chunk(proto::file::Chunk msg) = 0;
  // A Chunk still in the payload it came in, its data from `data_at` on, so that a service can keep the
  // bytes where they are; unless overridden, it is copied out and goes to chunk().
  virtual asio::awaitable<void> chunk_in_payload(std::uint32_t id, proto::Bytes payload, std::size_t data_at) {
    proto::file::Chunk msg{id, proto::Bytes(payload.begin() + static_cast<std::ptrdiff_t>(data_at), payload.end())};
    return chunk(std::move(msg));
  }
  virtual asio::awaitable<void> ack(proto::file::Ack msg) = 0;
  // Cancels every transfer and waits (bounded) for their tasks; the writer still runs meanwhile.
  virtual asio::awaitable<void> shutdown() = 0;
};

struct ChannelHandlers {
  std::function<std::unique_ptr<CommandChannel>(const SessionContext&)> commands;
  std::function<std::unique_ptr<FileChannel>(const SessionContext&)> files;
};

// Services that serve nothing yet: every message is dropped with a debug line and never answered.
ChannelHandlers unserved_channels();

}  // namespace agent
