#pragma once

// What every message declaration needs, without the codec templates: the byte list, the decode error and the
// record macro. The codec itself (proto/codec.hpp) is included only where messages are encoded or decoded.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

namespace proto {

using Bytes = std::vector<std::uint8_t>;

enum class DecodeError : std::uint8_t {
  EndOfInput,
  VarintOverflow,
  InvalidBool,
  InvalidUtf8,
  InvalidOptionTag,
  UnknownVariant,
  TrailingBytes,
};

// The fixed English text of each kind, e.g. "Hit the end of buffer, expected more data".
std::string_view decode_error_text(DecodeError error);

}  // namespace proto

// Declares a record's wire fields once, in wire order; encoding and decoding both walk this list. Also gives the
// record field-by-field equality. A record without fields is written as PROTO_RECORD(Name). The field lists are
// templates so that their tuples are built only where a record is encoded or decoded, not wherever the message
// headers are included.
#define PROTO_RECORD(Type, ...)   \
  template <class = void>         \
  auto fields() {                 \
    return std::tie(__VA_ARGS__); \
  }                               \
  template <class = void>         \
  auto fields() const {           \
    return std::tie(__VA_ARGS__); \
  }                               \
  bool operator==(const Type&) const = default
