#pragma once

// Table checks shared by the message tests: hex fixtures, encodings, expected decode failures, round trips.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/hex.hpp"
#include "proto/codec.hpp"

namespace proto {
inline void PrintTo(DecodeError e, std::ostream* os) { *os << decode_error_text(e); }
}  // namespace proto

namespace msgcheck {

using proto::Bytes;
using proto::DecodeError;

// "00 04 03" → bytes; spaces are ignored. A malformed fixture is a broken test.
inline Bytes bytes(std::string_view spaced) {
  std::string packed;
  for (char c : spaced) {
    if (c != ' ') packed.push_back(c);
  }
  auto parsed = base::from_hex(packed);
  if (!parsed) std::abort();
  return *parsed;
}

inline std::string hex(std::span<const std::uint8_t> b) {
  const std::string packed = base::to_hex_upper(b);
  std::string out;
  for (std::size_t i = 0; i < packed.size(); i += 2) {
    if (i != 0) out.push_back(' ');
    out.append(packed, i, 2);
  }
  return out;
}

// `n` copies of one byte, as spaced hex.
inline std::string rep(std::uint8_t byte, std::size_t n) { return hex(Bytes(n, byte)); }

// The bytes first, first + 1, … (n of them), as spaced hex.
inline std::string seq(std::uint8_t first, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return hex(b);
}

template <class T>
std::optional<DecodeError> error_of(const std::expected<T, DecodeError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

struct EncodeCase {
  std::string label;
  Bytes got;
  std::string want;
};

inline void check_encodings(std::span<const EncodeCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.label;
}

struct FailCase {
  std::string label;
  std::optional<DecodeError> got;
  DecodeError want;
};

inline void check_failures(std::span<const FailCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

// Each sample survives encode → decode unchanged and re-encodes to the same bytes; together the samples cover
// every variant of the message type.
template <class Msg>
void check_round_trips(const std::vector<Msg>& samples, Bytes (*encode)(const Msg&),
                       std::expected<Msg, DecodeError> (*decode)(std::span<const std::uint8_t>)) {
  using Base = std::remove_cvref_t<decltype(proto::detail::variant_base(std::declval<Msg&>()))>;
  std::set<std::size_t> seen;
  for (const Msg& m : samples) {
    seen.insert(m.index());
    const Bytes first = encode(m);
    const auto back = decode(first);
    ASSERT_TRUE(back.has_value()) << "variant " << m.index() << ": " << decode_error_text(back.error());
    EXPECT_TRUE(*back == m) << "variant " << m.index() << " from " << hex(first);
    EXPECT_EQ(hex(encode(*back)), hex(first)) << "variant " << m.index();
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<Base>) << "a variant has no sample";
}

// Every value of a field-less enumeration survives a round trip, and the first index past it is refused.
template <class E>
void check_enum(std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const Bytes b = proto::encode_payload(static_cast<E>(i));
    EXPECT_EQ(hex(b), hex(Bytes{static_cast<std::uint8_t>(i)}));
    EXPECT_EQ(proto::decode_payload<E>(b), static_cast<E>(i));
  }
  EXPECT_EQ(error_of(proto::decode_payload<E>(Bytes{static_cast<std::uint8_t>(count)})), DecodeError::UnknownVariant);
}

}  // namespace msgcheck
