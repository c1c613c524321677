#pragma once

// A payload that decodes must re-encode to bytes that decode to an equal message, and those bytes are the
// canonical form: encoding the second message gives them again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

template <class Encode, class Decode>
void check_round_trip(std::span<const std::uint8_t> input, Encode encode, Decode decode) {
  const auto first = decode(input);
  if (!first) return;
  const auto bytes = encode(*first);
  const auto second = decode(bytes);
  if (!second || !(*second == *first)) std::abort();
  if (encode(*second) != bytes) std::abort();
  if (bytes.size() > input.size()) std::abort();  // the canonical form is never longer
}
