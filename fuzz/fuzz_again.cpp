// The --again resume ticket, support numbers and the parameter text of an elevated restart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qx_host/elevated_restart.hpp"
#include "qx_host/win_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // An accepted ticket is nine digits and written again as a ticket that reads back the same.
  if (auto ticket = qx_host::parse_again_ticket(text, 0)) {
    if (ticket->number.size() != 9) std::abort();
    auto again = qx_host::parse_again_ticket(qx_host::again_ticket_text(*ticket, 1), 0);
    if (!again || *again != *ticket) std::abort();
  }
  if (auto number = qx_host::parse_support_number(text)) {
    if (number->size() != 9 || number->find_first_not_of("0123456789") != std::string::npos) std::abort();
  }

  // Split arguments, quoted and joined again, split into the same arguments.
  const auto args = qx_host::split_parameters(text);
  std::string joined;
  for (const auto& arg : args) joined += qx_host::quote_arg(arg) + " ";
  if (qx_host::split_parameters(joined) != args) std::abort();

  // The autostart entry keeps every argument on its one Exec line.
  const auto entry = qx_host::run_once_entry(args);
  std::size_t lines = 0;
  for (const char c : entry) lines += c == '\n';
  if (lines != 5) std::abort();
  return 0;
}
