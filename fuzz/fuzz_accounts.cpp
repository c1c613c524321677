// The accounts file: whatever parses serialises, and that text parses back to the same accounts and is the
// canonical form (serialising again gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accounts/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = accounts::parse_stored(text);
  if (!first) return 0;
  const auto written = accounts::serialize_stored(*first);
  if (!written) std::abort();  // what parsed is valid UTF-8, so it always serialises
  const auto second = accounts::parse_stored(*written);
  if (!second || !(*second == *first)) std::abort();
  const auto again = accounts::serialize_stored(*second);
  if (!again || *again != *written) std::abort();
  return 0;
}
