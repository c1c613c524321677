#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

// The kinds an I/O failure is sorted into; callers branch on the kind, people read the text.
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;

  // "<system message> (os error N)", with the kind the errno belongs to.
  static IoError from_errno(int err);
  // "<what>: <system message> (os error N)".
  static IoError from_errno(int err, std::string_view what);

  bool operator==(const IoError&) const = default;
};

IoKind io_kind_for_errno(int err);
// The system's message for an errno followed by " (os error N)".
std::string os_error_text(int err);

template <class T, class E = IoError>
using Result = std::expected<T, E>;

inline std::unexpected<IoError> io_fail(IoKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}

}  // namespace base
