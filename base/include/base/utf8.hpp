#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no F5..FF bytes.
bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix that is valid UTF-8.
std::size_t utf8_valid_up_to(std::string_view bytes);

// Decodes one scalar at `pos` of a valid or invalid text. On success advances `pos`; on an invalid sequence
// returns nullopt and advances `pos` past the bytes that cannot start a valid sequence (at least one).
std::optional<char32_t> utf8_next(std::string_view bytes, std::size_t& pos);

// Number of Unicode scalar values in valid UTF-8.
std::size_t utf8_scalar_count(std::string_view valid);

// The longest prefix of valid UTF-8 that is at most `max_bytes` long and ends on a character boundary.
std::string_view utf8_cut_bytes(std::string_view valid, std::size_t max_bytes);

// The prefix holding at most `max_scalars` scalar values.
std::string_view utf8_cut_scalars(std::string_view valid, std::size_t max_scalars);

// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void utf8_append(std::string& out, char32_t scalar);

// The control characters of the system's text rules: U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// True when valid UTF-8 text holds any control character.
bool has_control(std::string_view valid);

// The form in which outside text enters a log line: the first 64 scalar values in double quotes, with
// \\ \" \t \r \n \0 escaped and every other non-printable character as \u{hex}. Invalid bytes are shown as
// U+FFFD so that a log line is always valid UTF-8.
std::string quoted_for_log(std::string_view text);

}  // namespace base
