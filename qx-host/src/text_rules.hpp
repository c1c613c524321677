#pragma once

// The small text rules that shape what the host stores and shows. All work on Unicode scalar values of
// UTF-8 text; invalid bytes count as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx_host {

inline constexpr std::size_t LABEL_LIMIT = 40;        // characters of an organisation label
inline constexpr std::size_t CHAT_TEXT_LIMIT = 2000;  // bytes of one chat line

// The non-control characters of `text`, in order, at most `limit` of them.
std::string clean_label(std::string_view text, std::size_t limit);
// `text` without its control characters, line feeds kept.
std::string clean_chat_text(std::string_view text);
// Characters in groups of three from the start, joined by one space ("123456789" → "123 456 789").
std::string group_by_three(std::string_view text);
// The longest prefix of at most 2000 bytes that ends on a character boundary.
std::string_view truncate_to_2000_bytes(std::string_view text);
// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);
// Appends two lower-case hex digits per byte.
void hex_lower(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace qx_host
