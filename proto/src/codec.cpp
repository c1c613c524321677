#include "proto/codec.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace proto {

std::string_view decode_error_text(DecodeError error) {
  switch (error) {
    case DecodeError::EndOfInput: return "Hit the end of buffer, expected more data";
    case DecodeError::VarintOverflow: return "Found a varint that didn't terminate";
    case DecodeError::InvalidBool: return "Found a bool that wasn't 0 or 1";
    case DecodeError::InvalidUtf8: return "Tried to parse invalid utf-8";
    case DecodeError::InvalidOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeError::UnknownVariant: return "Deserialization failed: unknown variant index";
    case DecodeError::TrailingBytes: return "The original data was not well encoded";
  }
  return {};
}

void Writer::put_varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

bool Reader::get_varint(std::uint64_t& v, VarintLimit limit) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < limit.max_bytes; ++i) {
    std::uint8_t b = 0;
    if (!get_byte(b)) return false;
    // A set high bit on the last permitted byte is above every bound, so this also ends an endless varint.
    if (i + 1 == limit.max_bytes && b > limit.last_max) return fail(DecodeError::VarintOverflow);
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      v = value;
      return true;
    }
  }
  return fail(DecodeError::VarintOverflow);
}

bool Reader::get_index(std::uint32_t& index, std::size_t count) {
  std::uint64_t wide = 0;
  if (!get_varint(wide, U32_LIMIT)) return false;
  if (wide >= count) return fail(DecodeError::UnknownVariant);
  index = static_cast<std::uint32_t>(wide);
  return true;
}

void Codec<std::string>::write(Writer& w, const std::string& v) {
  w.put_varint(v.size());
  w.put_bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

bool Codec<std::string>::read(Reader& r, std::string& v) {
  std::uint64_t len = 0;
  if (!r.get_varint(len, U64_LIMIT)) return false;
  std::span<const std::uint8_t> in;
  if (!r.get_bytes(len, in)) return false;
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (!base::is_valid_utf8(text)) return r.fail(DecodeError::InvalidUtf8);
  v.assign(text);
  return true;
}

void Codec<Bytes>::write(Writer& w, const Bytes& v) {
  w.put_varint(v.size());
  w.put_bytes(v);
}

bool Codec<Bytes>::read(Reader& r, Bytes& v) {
  std::uint64_t count = 0;
  if (!r.get_varint(count, U64_LIMIT)) return false;
  std::span<const std::uint8_t> in;
  if (!r.get_bytes(count, in)) return false;
  v.assign(in.begin(), in.end());
  return true;
}

}  // namespace proto
