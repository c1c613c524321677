#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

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

[[nodiscard]] std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;

  // "<system message> (os error N)", with the kind the errno belongs to.
  [[nodiscard]] static IoError from_errno(int err);
  // "<what>: <system message> (os error N)".
  [[nodiscard]] static IoError from_errno(int err, std::string_view what);

  bool operator==(const IoError&) const = default;
};

[[nodiscard]] IoKind io_kind_for_errno(int err);
// The system's message for an errno followed by " (os error N)".
[[nodiscard]] std::string os_error_text(int err);

// The one mapping of a failed stream, socket or TLS operation to an I/O error:
// - the end of a stream where more was expected, with or without TLS's close_notify, is UnexpectedEof
//   "unexpected end of stream";
// - a system error reads "<message> (os error N)" with the kind of its errno;
// - a TLS failure is InvalidData with OpenSSL's reason, e.g. "bad signature (SSL routines)";
// - anything else is Other with the code's message.
[[nodiscard]] IoError io_error_from(const std::error_code& ec);

// What a fallible operation returns: its value or its error. Ignoring one is a compile error
// (-Werror=unused-result), so that no failure is dropped by accident; write `(void)` where dropping it is
// the intent, with a comment saying why. A plain std::expected converts to it and back.
namespace detail {
template <class U>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<std::unexpected<E>> = true;
template <class U>
concept expected_or_unexpected =
    is_unexpected<U> || requires(const U& u) { []<class T, class E>(const std::expected<T, E>&) {}(u); };
}  // namespace detail

template <class T, class E = IoError>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result() = default;
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}

  // Two results compare as their std::expected forms; std::expected's own comparison with a value would
  // take the other result for a value and never finish deducing.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
  // With an error or a value, as std::expected compares; spelled out for Result itself, because clang finds
  // std::expected's forms (through the base class) and the one above (through a conversion) equally good.
  template <class E2>
  friend bool operator==(const Result& a, const std::unexpected<E2>& e) {
    return !a.has_value() && a.error() == e.error();
  }
  template <class U>
    requires(!std::is_void_v<T> && !detail::expected_or_unexpected<U>)
  friend bool operator==(const Result& a, const U& v) {
    return a.has_value() && *a == v;
  }
};

[[nodiscard]] inline std::unexpected<IoError> io_fail(IoKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}

}  // namespace base
