#include "tlsid/openssl_ptr.hpp"

#include <openssl/err.h>

namespace tlsid {

std::string take_openssl_error(std::string_view fallback) {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  if (code == 0) {
    ERR_clear_error();
    return std::string(fallback);
  }
  const char* reason = ERR_reason_error_string(code);
  std::string text;
  if (reason != nullptr) {
    text = reason;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
    text += " (";
    text += data;
    text += ")";
  }
  ERR_clear_error();  // only now: `data` lives in the queue
  return text;
}

}  // namespace tlsid
