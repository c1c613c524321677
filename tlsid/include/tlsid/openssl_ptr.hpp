#pragma once

// Ownership of OpenSSL objects, their DER encoding and the text of OpenSSL's error queue, for every
// module that calls OpenSSL itself.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tlsid {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME, X509_NAME_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;

// The DER encoding of `object`; empty when encoding fails. `secret` wipes OpenSSL's copy after use.
template <class T, int (*Encode)(const T*, unsigned char**)>
std::vector<std::uint8_t> der_of(const T* object, bool secret = false) {
  unsigned char* out = nullptr;
  const int n = Encode(object, &out);
  if (n <= 0) return {};
  std::vector<std::uint8_t> bytes(out, out + n);
  if (secret) {
    OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  } else {
    OPENSSL_free(out);
  }
  return bytes;
}

// The oldest error on this thread's OpenSSL queue as "<reason>" or "<reason> (<data>)", or `fallback`
// when the queue holds nothing; the queue is emptied either way.
std::string take_openssl_error(std::string_view fallback);

}  // namespace tlsid
