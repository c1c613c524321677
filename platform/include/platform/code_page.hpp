#pragma once

// Console output in a legacy code page, decoded through iconv. The OEM code page of the consoles the
// program's users have is 949 (Korean, the Unified Hangul Code).

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned OEM_CODE_PAGE = 949;

// The code page console programs write in when they do not write UTF-8.
unsigned oem_code_page();

// `bytes` in code page `code_page` as UTF-8, with U+FFFD for each byte that starts no character of it;
// empty when the code page is unknown.
std::string decode_code_page(std::string_view bytes, unsigned code_page);

// decode_code_page with one converter kept open from the first call to the drop: opening one costs more
// than decoding a short line. One user at a time.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(unsigned code_page) : code_page_(code_page) {}
  ~CodePageDecoder();
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  unsigned code_page() const { return code_page_; }
  std::string decode(std::string_view bytes);

 private:
  unsigned code_page_;
  bool opened_ = false;
  void* converter_ = nullptr;  // an iconv_t; null when the code page is unknown
};

}  // namespace platform
