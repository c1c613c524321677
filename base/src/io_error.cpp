#include "base/io_error.hpp"

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

IoKind io_kind_for_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

IoError IoError::from_errno(int err) { return IoError{io_kind_for_errno(err), os_error_text(err)}; }

IoError IoError::from_errno(int err, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += os_error_text(err);
  return IoError{io_kind_for_errno(err), std::move(text)};
}

IoError io_error_from(const std::error_code& ec) {
  // Asio's TLS categories are told by name, so that this needs no OpenSSL: "asio.ssl.stream" holds
  // stream_truncated (1: a TLS connection cut without close_notify), "asio.ssl" OpenSSL's own errors.
  constexpr int STREAM_TRUNCATED = 1;
  const std::string_view category = ec.category().name();
  if (ec == asio::error::eof || (category == "asio.ssl.stream" && ec.value() == STREAM_TRUNCATED)) {
    return IoError{IoKind::UnexpectedEof, "unexpected end of stream"};
  }
  if (ec.category() == asio::system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  if (category == "asio.ssl") return IoError{IoKind::InvalidData, ec.message()};
  return IoError{IoKind::Other, ec.message()};
}

}  // namespace base
