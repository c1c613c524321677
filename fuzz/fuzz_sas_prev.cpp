// "sas_prev.json": whatever the bytes, the decoder answers without crashing, and what it accepts encodes to the
// compact form that decodes to the same state again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sas/sas_prev.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto prev = agent::sas::decode_sas_prev(text);
  if (!prev) return 0;
  const auto again = agent::sas::decode_sas_prev(agent::sas::encode_sas_prev(*prev));
  if (!again || *again != *prev) std::abort();
  return 0;
}
