#pragma once

// The error vocabulary of every file operation, the absolute-path rule, and the replies on the File
// channel.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/outgoing.hpp"
#include "base/io_error.hpp"
#include "proto/agent_msg.hpp"

namespace agent {

using proto::FileErrorCode;

// Leaves the agent as the Error of the request's id, with `code` and `text` as its message.
struct FileError {
  std::string text;
  FileErrorCode code = FileErrorCode::Io;
  bool operator==(const FileError&) const = default;
};

template <class T>
using FileResult = base::Result<T, FileError>;

inline std::unexpected<FileError> file_fail(FileErrorCode code, std::string_view text) {
  return std::unexpected(FileError{std::string(text), code});
}

// NotFound and PermissionDenied keep their meaning; every other kind is Io.
FileErrorCode file_error_code(base::IoKind kind);

// The I/O error of a blocking job that did not complete (it threw, or the pool refused it).
base::IoError background_task_failed();

// "{prefix}: {io text}" with the code of the error's kind.
FileError file_error_from_io(std::string_view prefix, const base::IoError& error);

// A path the agent may act on: no NUL and a leading "/". Nothing else is restricted: the viewer works
// with the agent's rights anywhere. Refused with Invalid and the received path.
FileResult<std::string> check_absolute_path(std::string_view path);

// An error's text as a log line shows it: a refused path appears through quoted_for_log, as every outside
// text does there. The viewer gets the text unchanged.
std::string error_text_for_log(const FileError& error, std::string_view path);

// Queues the message on the connection's normal queue, waiting for room. False when the queue is closed,
// which the callers take as the connection having gone.
asio::awaitable<bool> send_file_msg(FrameSender frames, proto::FileMsg msg);
asio::awaitable<bool> send_file_error(FrameSender frames, std::uint32_t id, FileError error);

OutgoingFrame file_frame(const proto::FileMsg& msg);

}  // namespace agent
