#include "base/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace base {

namespace {

constexpr std::size_t LOG_SCALARS = 64;

// Length of the valid sequence starting at `pos`, or 0 when the bytes there do not form one.
// `bad` receives how many bytes to skip when invalid (the maximal invalid subpart, at least 1).
std::size_t sequence_at(std::string_view s, std::size_t pos, char32_t& out, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::size_t left = s.size() - pos;
  const std::uint8_t c0 = b(pos);
  bad = 1;
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    value = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    value = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    value = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= left) {
      bad = i;
      return 0;
    }
    const std::uint8_t ci = b(pos + i);
    const std::uint8_t l = i == 1 ? lo : 0x80;
    const std::uint8_t h = i == 1 ? hi : 0xBF;
    if (ci < l || ci > h) {
      bad = i;
      return 0;
    }
    value = (value << 6) | (ci & 0x3F);
  }
  out = value;
  return len;
}

bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

}  // namespace

std::optional<char32_t> utf8_next(std::string_view bytes, std::size_t& pos) {
  char32_t c;
  std::size_t bad;
  const std::size_t n = sequence_at(bytes, pos, c, bad);
  if (n == 0) {
    pos += bad;
    return std::nullopt;
  }
  pos += n;
  return c;
}

std::size_t utf8_valid_up_to(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c;
    std::size_t bad;
    const std::size_t n = sequence_at(bytes, pos, c, bad);
    if (n == 0) return pos;
    pos += n;
  }
  return pos;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }

std::size_t utf8_scalar_count(std::string_view valid) {
  std::size_t n = 0;
  for (char ch : valid) {
    if ((static_cast<std::uint8_t>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_cut_bytes(std::string_view valid, std::size_t max_bytes) {
  if (valid.size() <= max_bytes) return valid;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<std::uint8_t>(valid[end]) & 0xC0) == 0x80) --end;
  return valid.substr(0, end);
}

std::string_view utf8_cut_scalars(std::string_view valid, std::size_t max_scalars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<std::uint8_t>(valid[i]) & 0xC0) != 0x80) {
      if (count == max_scalars) return valid.substr(0, i);
      ++count;
    }
  }
  return valid;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (utf8_next(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      utf8_append(out, 0xFFFD);
    }
  }
  return out;
}

bool has_control(std::string_view valid) {
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const auto c = utf8_next(valid, pos);
    if (c && is_control(*c)) return true;
  }
  return false;
}

std::string quoted_for_log(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t pos = 0;
  for (std::size_t n = 0; n < LOG_SCALARS && pos < text.size(); ++n) {
    const char32_t c = utf8_next(text, pos).value_or(0xFFFD);
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (printable(c)) {
      utf8_append(out, c);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned digit = (c >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += HEX[digit];
        started = true;
      }
    }
    out += '}';
  }
  out += '"';
  return out;
}

}  // namespace base
