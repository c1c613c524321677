#include <iconv.h>

#include <cerrno>
#include <string>

#include "platform/code_page.hpp"

namespace platform {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

class Converter {
 public:
  explicit Converter(unsigned code_page) : cd_(iconv_open("UTF-8", ("CP" + std::to_string(code_page)).c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

unsigned oem_code_page() { return OEM_CODE_PAGE; }

std::string decode_code_page(std::string_view bytes, unsigned code_page) {
  Converter converter(code_page);
  if (!converter.ok()) return {};
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    const auto r = iconv(converter.get(), &in, &in_left, &dst, &dst_left);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or a truncated character at the end (EINVAL): one byte becomes U+FFFD.
    out.append(REPLACEMENT);
    ++in;
    --in_left;
    iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace platform
