#include "file_error.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "file_texts.hpp"
#include "proto/frame.hpp"

namespace agent {

FileErrorCode file_error_code(base::IoKind kind) {
  switch (kind) {
    case base::IoKind::NotFound: return FileErrorCode::NotFound;
    case base::IoKind::PermissionDenied: return FileErrorCode::PermissionDenied;
    default: return FileErrorCode::Io;
  }
}

base::IoError background_task_failed() {
  return base::IoError{base::IoKind::Other, std::string(file_text::BACKGROUND_TASK_FAILED)};
}

FileError file_error_from_io(std::string_view prefix, const base::IoError& error) {
  return FileError{fmt::format("{}: {}", prefix, error.text), file_error_code(error.kind)};
}

FileResult<std::string> check_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return file_fail(FileErrorCode::Invalid, fmt::format(file_text::NOT_ABSOLUTE, path));
  }
  return std::string(path);
}

std::string error_text_for_log(const FileError& error, std::string_view path) {
  if (error.code == FileErrorCode::Invalid && error.text == fmt::format(file_text::NOT_ABSOLUTE, path)) {
    return fmt::format(file_text::NOT_ABSOLUTE, base::quoted_for_log(path));
  }
  return error.text;
}

OutgoingFrame file_frame(const proto::FileMsg& msg) {
  return OutgoingFrame{proto::Channel::File, proto::encode_file_msg(msg)};
}

asio::awaitable<bool> send_file_msg(FrameSender frames, proto::FileMsg msg) {
  auto frame = file_frame(msg);
  co_return co_await frames.async_push(std::move(frame));
}

asio::awaitable<bool> send_file_error(FrameSender frames, std::uint32_t id, FileError error) {
  proto::FileMsg msg = proto::file::Error{id, error.code, std::move(error.text)};
  co_return co_await send_file_msg(std::move(frames), std::move(msg));
}

}  // namespace agent
