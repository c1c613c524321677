#pragma once

// The compact payload encoding. No field names, tags or record lengths: the stream and channel fix the type,
// and each type's Codec writes and reads its fields in wire order.
//
//   bool            one byte 00 or 01
//   u8              one raw byte
//   u16, u32, u64   unsigned LEB128, minimal when written; limited in length when read
//   i16, i32, i64   zigzag, then the unsigned varint of the same width
//   std::string     u64 length + UTF-8 bytes
//   Bytes           u64 count + raw bytes
//   vector<T>       u64 count + elements
//   array<u8, N>    N raw bytes
//   optional<T>     00, or 01 + value
//   enum class      u32 index (needs `wire_count(E)` found by lookup)
//   variant<...>    u32 index + the alternative's fields
//   record          its fields(), in order

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/wire.hpp"

namespace proto {

// How long a varint may be when read, and the largest value its last permitted byte may hold.
struct VarintLimit {
  unsigned max_bytes;
  std::uint8_t last_max;
};
inline constexpr VarintLimit U16_LIMIT{3, 0x03};
inline constexpr VarintLimit U32_LIMIT{5, 0x0F};
inline constexpr VarintLimit U64_LIMIT{10, 0x01};

// A list never reserves more than this many bytes up front, whatever count it announces.
inline constexpr std::size_t LIST_RESERVE_BYTES = 1024 * 1024;

class Writer {
 public:
  void put_byte(std::uint8_t b) { out_.push_back(b); }
  void put_bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void put_varint(std::uint64_t v);
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// A cursor over a payload. Every read returns false on failure after recording why; the caller stops there,
// so the first error in reading order is the one reported.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  DecodeError error() const { return error_; }
  bool fail(DecodeError e) {
    error_ = e;
    return false;
  }

  bool get_byte(std::uint8_t& b) {
    if (pos_ == in_.size()) return fail(DecodeError::EndOfInput);
    b = in_[pos_++];
    return true;
  }
  // Exactly `n` bytes, or EndOfInput.
  bool get_bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (n > remaining()) return fail(DecodeError::EndOfInput);
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool get_varint(std::uint64_t& v, VarintLimit limit);
  bool get_index(std::uint32_t& index, std::size_t count);  // UnknownVariant when index >= count

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  DecodeError error_ = DecodeError::EndOfInput;
};

template <class T>
struct Codec;

template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
bool read_value(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.put_byte(v ? 1 : 0); }
  static bool read(Reader& r, bool& v) {
    std::uint8_t b = 0;
    if (!r.get_byte(b)) return false;
    if (b > 1) return r.fail(DecodeError::InvalidBool);
    v = b == 1;
    return true;
  }
};

template <>
struct Codec<std::uint8_t> {
  static void write(Writer& w, std::uint8_t v) { w.put_byte(v); }
  static bool read(Reader& r, std::uint8_t& v) { return r.get_byte(v); }
};

namespace detail {
template <class U, VarintLimit L>
struct UnsignedCodec {
  static void write(Writer& w, U v) { w.put_varint(v); }
  static bool read(Reader& r, U& v) {
    std::uint64_t wide = 0;
    if (!r.get_varint(wide, L)) return false;
    v = static_cast<U>(wide);  // the limit keeps it in range
    return true;
  }
};

template <class S, class U>
struct ZigzagCodec {
  static void write(Writer& w, S v) {
    const U u = static_cast<U>(static_cast<U>(v) << 1) ^ static_cast<U>(v >> (sizeof(S) * 8 - 1));
    Codec<U>::write(w, u);
  }
  static bool read(Reader& r, S& v) {
    U u = 0;
    if (!Codec<U>::read(r, u)) return false;
    v = static_cast<S>(static_cast<U>(u >> 1) ^ static_cast<U>(U{0} - (u & 1)));
    return true;
  }
};
}  // namespace detail

template <>
struct Codec<std::uint16_t> : detail::UnsignedCodec<std::uint16_t, U16_LIMIT> {};
template <>
struct Codec<std::uint32_t> : detail::UnsignedCodec<std::uint32_t, U32_LIMIT> {};
template <>
struct Codec<std::uint64_t> : detail::UnsignedCodec<std::uint64_t, U64_LIMIT> {};
template <>
struct Codec<std::int16_t> : detail::ZigzagCodec<std::int16_t, std::uint16_t> {};
template <>
struct Codec<std::int32_t> : detail::ZigzagCodec<std::int32_t, std::uint32_t> {};
template <>
struct Codec<std::int64_t> : detail::ZigzagCodec<std::int64_t, std::uint64_t> {};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v);
  static bool read(Reader& r, std::string& v);  // length checked against what is left before allocating
};

template <>
struct Codec<Bytes> {
  static void write(Writer& w, const Bytes& v);
  // A count beyond what is left fails before anything is reserved; otherwise the bytes are all present and are
  // copied at once.
  static bool read(Reader& r, Bytes& v);
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void write(Writer& w, const std::array<std::uint8_t, N>& v) { w.put_bytes(v); }
  static bool read(Reader& r, std::array<std::uint8_t, N>& v) {
    std::span<const std::uint8_t> in;
    if (!r.get_bytes(N, in)) return false;
    std::copy(in.begin(), in.end(), v.begin());
    return true;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // An element that may take no bytes would let a hostile count spin without consuming input.
  static_assert(!std::is_empty_v<T>, "list elements must occupy bytes on the wire");

  static void write(Writer& w, const std::vector<T>& v) {
    w.put_varint(v.size());
    for (const T& e : v) write_value(w, e);
  }
  static bool read(Reader& r, std::vector<T>& v) {
    std::uint64_t count = 0;
    if (!r.get_varint(count, U64_LIMIT)) return false;
    v.clear();
    // No early EndOfInput here: an element's own error may come first in reading order.
    if (count <= r.remaining()) v.reserve(std::min<std::uint64_t>(count, LIST_RESERVE_BYTES / sizeof(T)));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!read_value(r, v.emplace_back())) return false;
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    w.put_byte(v ? 1 : 0);
    if (v) write_value(w, *v);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    std::uint8_t tag = 0;
    if (!r.get_byte(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail(DecodeError::InvalidOptionTag);
    return read_value(r, v.emplace());
  }
};

// A field-less enumeration; `wire_count(E{})` gives its number of variants.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_count(e) } -> std::convertible_to<std::uint32_t>;
};

template <WireEnum E>
struct Codec<E> {
  static void write(Writer& w, E v) { w.put_varint(static_cast<std::uint32_t>(v)); }
  static bool read(Reader& r, E& v) {
    std::uint32_t index = 0;
    if (!r.get_index(index, wire_count(E{}))) return false;
    v = static_cast<E>(index);
    return true;
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;

  static void write(Writer& w, const V& v) {
    w.put_varint(v.index());
    std::visit([&w](const auto& alt) { write_value(w, alt); }, v);
  }
  static bool read(Reader& r, V& v) {
    std::uint32_t index = 0;
    if (!r.get_index(index, sizeof...(Ts))) return false;
    return readers[index](r, v);
  }

 private:
  template <std::size_t I>
  static bool read_alternative(Reader& r, V& v) {
    return read_value(r, v.template emplace<I>());
  }
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(Reader&, V&), sizeof...(Ts)>{&read_alternative<I>...};
  }(std::index_sequence_for<Ts...>{});
};

namespace detail {
template <class... Ts>
std::variant<Ts...>& variant_base(std::variant<Ts...>& v);
}  // namespace detail

// A message type that derives from std::variant (so it can be named and visited directly) is its base.
template <class T>
concept DerivedVariant = requires(T& t) { detail::variant_base(t); } &&
                         !std::is_same_v<T, std::remove_cvref_t<decltype(detail::variant_base(std::declval<T&>()))>>;

template <DerivedVariant T>
struct Codec<T> {
  using Base = std::remove_cvref_t<decltype(detail::variant_base(std::declval<T&>()))>;
  static void write(Writer& w, const T& v) { Codec<Base>::write(w, static_cast<const Base&>(v)); }
  static bool read(Reader& r, T& v) { return Codec<Base>::read(r, static_cast<Base&>(v)); }
};

// A record declared with PROTO_RECORD.
template <class T>
concept WireRecord = !DerivedVariant<T> && requires(T& t, const T& c) {
  t.fields();
  c.fields();
};

template <WireRecord T>
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    std::apply([&w](const auto&... f) { (write_value(w, f), ...); }, v.fields());
  }
  static bool read(Reader& r, T& v) {
    return std::apply([&r](auto&... f) { return (read_value(r, f) && ...); }, v.fields());
  }
};

// The one message's bytes, nothing before or after. Cannot fail.
template <class T>
Bytes encode_payload(const T& message) {
  Writer w;
  write_value(w, message);
  return w.take();
}

// One message that takes up the whole payload; nothing is returned of a message that failed part way.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode_payload(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  T message{};
  if (!read_value(r, message)) return std::unexpected(r.error());
  if (r.remaining() != 0) return std::unexpected(DecodeError::TrailingBytes);
  return message;
}

}  // namespace proto
