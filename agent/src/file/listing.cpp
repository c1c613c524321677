#include "listing.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace agent {

std::string lower_case_key(std::string_view name) {
  // The root locale: full mappings with Final_Sigma and nothing language-specific (no Turkish dotless i).
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool dir_entry_order(const proto::DirEntry& a, const proto::DirEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  return lower_case_key(a.name) < lower_case_key(b.name);
}

void sort_listing(std::vector<proto::DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), dir_entry_order);
}

}  // namespace agent
