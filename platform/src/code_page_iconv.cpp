#include <iconv.h>

#include <cerrno>
#include <string>

#include "platform/code_page.hpp"

namespace platform {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);

}  // namespace

unsigned oem_code_page() { return OEM_CODE_PAGE; }

CodePageDecoder::~CodePageDecoder() {
  if (converter_) iconv_close(static_cast<iconv_t>(converter_));
}

std::string CodePageDecoder::decode(std::string_view bytes) {
  if (!opened_) {
    opened_ = true;
    const iconv_t cd = iconv_open("UTF-8", ("CP" + std::to_string(code_page_)).c_str());
    if (cd != NO_CONVERTER) converter_ = cd;
  }
  if (!converter_) return {};
  const auto cd = static_cast<iconv_t>(converter_);
  // A call before may have ended inside a character.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    const auto r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or a truncated character at the end (EINVAL): one byte becomes U+FFFD.
    out.append(REPLACEMENT);
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string decode_code_page(std::string_view bytes, unsigned code_page) {
  CodePageDecoder decoder(code_page);
  return decoder.decode(bytes);
}

}  // namespace platform
