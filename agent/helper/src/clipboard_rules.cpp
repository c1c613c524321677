#include "clipboard_rules.hpp"

#include "base/utf8.hpp"

namespace helper {

std::string text_from_foreign(std::string_view bytes, ForeignEncoding encoding) {
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  if (encoding == ForeignEncoding::Utf8) return base::utf8_lossy(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) base::utf8_append(out, static_cast<unsigned char>(c));
  return out;
}

bool accept_local(std::string_view text, bool enabled, const std::optional<std::string>& last, std::size_t max_len) {
  return enabled && !text.empty() && text.size() <= max_len && (!last || *last != text);
}

bool accept_viewer(std::string_view text, bool enabled, const std::optional<std::string>& last, std::size_t max_len) {
  return enabled && text.size() <= max_len && (!last || *last != text);
}

std::optional<std::string> latin1_from_utf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto scalar = base::utf8_next(utf8, pos);
    if (!scalar || *scalar > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(*scalar));
  }
  return out;
}

}  // namespace helper
