#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string to_hex(std::span<const std::uint8_t> bytes);        // lower case, no separators
std::string to_hex_upper(std::span<const std::uint8_t> bytes);  // upper case, no separators
// Accepts upper and lower case; nullopt for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace base
