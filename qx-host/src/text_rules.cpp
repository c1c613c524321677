#include "text_rules.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace qx_host {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Calls `f` with every scalar of `text`, invalid sequences as U+FFFD; stops when `f` returns false.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = base::utf8_next(text, pos);
    if (!f(c.value_or(REPLACEMENT))) return;
  }
}

}  // namespace

std::string clean_label(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for_each_scalar(text, [&](char32_t c) {
    if (kept == limit) return false;
    if (!base::is_control(c)) {
      base::utf8_append(out, c);
      ++kept;
    }
    return true;
  });
  return out;
}

std::string clean_chat_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_scalar(text, [&](char32_t c) {
    if (c == U'\n' || !base::is_control(c)) base::utf8_append(out, c);
    return true;
  });
  return out;
}

std::string group_by_three(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  for_each_scalar(text, [&](char32_t c) {
    if (count > 0 && count % 3 == 0) out += ' ';
    base::utf8_append(out, c);
    ++count;
    return true;
  });
  return out;
}

std::string_view truncate_to_2000_bytes(std::string_view text) { return base::utf8_cut_bytes(text, CHAT_TEXT_LIMIT); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = base::utf8_next(text, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const auto c = base::utf8_next(text, pos);
    if (!c || !is_white_space(*c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

void hex_lower(std::span<const std::uint8_t> bytes, std::string& out) { out += base::to_hex(bytes); }

}  // namespace qx_host
