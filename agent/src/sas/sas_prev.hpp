#pragma once

// "sas_prev.json": the policy's state before the first change, {"existed":bool,"value":u32} in this order
// and without spaces. Reading is strict: both keys once each, other keys ignored, the array form
// [existed, value] accepted, nothing but white space after it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent::sas {

struct SasPrev {
  bool existed = false;
  std::uint32_t value = 0;
  bool operator==(const SasPrev&) const = default;
};

inline constexpr std::string_view SAS_PREV_MALFORMED = "sas_prev.json 형식이 잘못됨: {}";

std::string encode_sas_prev(const SasPrev& prev);
[[nodiscard]] std::expected<SasPrev, std::string> decode_sas_prev(std::string_view text);

}  // namespace agent::sas
