// The strict validator, the lossy decoder and the log quoting agree on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t valid = base::utf8_valid_up_to(in);
  if (!base::is_valid_utf8(in.substr(0, valid))) std::abort();
  const std::string lossy = base::utf8_lossy(in);
  if (!base::is_valid_utf8(lossy)) std::abort();
  if (valid == size && lossy != in) std::abort();
  if (!base::is_valid_utf8(base::quoted_for_log(in))) std::abort();
  return 0;
}
