#include "tls_setup.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/io_error.hpp"
#include "peers/relay.hpp"
#include "peers/viewer_link.hpp"

namespace peers {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;

std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

tlsid::IdResult<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(tlsid::TlsIdError::io(base::IoError::from_errno(errno, path.string())));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) {
    return std::unexpected(tlsid::TlsIdError::io(base::IoError::from_errno(errno, path.string())));
  }
  return bytes;
}

bool is_pem(const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find("-----BEGIN ") != std::string_view::npos;
}

template <class T>
T* parse_pem_or_der(const std::vector<std::uint8_t>& bytes, T* (*pem)(BIO*, T**, pem_password_cb*, void*),
                    T* (*der)(T**, const unsigned char**, long)) {
  if (is_pem(bytes)) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    return bio ? pem(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  }
  const unsigned char* p = bytes.data();
  return der(nullptr, &p, static_cast<long>(bytes.size()));
}

template <class T, int (*Encode)(const T*, unsigned char**)>
std::vector<std::uint8_t> der_of(const T* object) {
  unsigned char* out = nullptr;
  const int n = Encode(object, &out);
  if (n <= 0) return {};
  std::vector<std::uint8_t> bytes(out, out + n);
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return bytes;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned in_len,
                void* arg) {
  auto* log = static_cast<relay_detail::AlpnLog*>(arg);
  std::vector<std::string> offered;
  const unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  for (unsigned pos = 0; pos < in_len;) {
    const unsigned len = in[pos];
    if (pos + 1 + len > in_len) break;
    const std::string_view name(reinterpret_cast<const char*>(in + pos + 1), len);
    offered.emplace_back(name);
    if (chosen == nullptr && (name == HOST_ALPN || name == VIEWER_ALPN)) {
      chosen = in + pos + 1;
      chosen_len = static_cast<unsigned char>(len);
    }
    pos += 1 + len;
  }
  log->offers.push_back(std::move(offered));
  if (chosen == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  *out_len = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

tlsid::IdResult<tlsid::TlsIdentity> load_identity(const std::filesystem::path& cert_path,
                                                  const std::filesystem::path& key_path) {
  auto cert_bytes = read_all(cert_path);
  if (!cert_bytes) return std::unexpected(cert_bytes.error());
  auto key_bytes = read_all(key_path);
  if (!key_bytes) return std::unexpected(key_bytes.error());

  ERR_clear_error();
  X509Ptr cert(parse_pem_or_der<X509>(*cert_bytes, &PEM_read_bio_X509, &d2i_X509));
  if (!cert) return std::unexpected(tlsid::TlsIdError::certificate(openssl_reason("certificate not readable")));
  PkeyPtr key(parse_pem_or_der<EVP_PKEY>(*key_bytes, &PEM_read_bio_PrivateKey, &d2i_AutoPrivateKey));
  OPENSSL_cleanse(key_bytes->data(), key_bytes->size());
  if (!key) return std::unexpected(tlsid::TlsIdError::certificate(openssl_reason("private key not readable")));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected(
        tlsid::TlsIdError::certificate(openssl_reason("the key does not belong to the certificate")));
  }

  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return std::unexpected(tlsid::TlsIdError::certificate(openssl_reason("private key not convertible")));
  tlsid::TlsIdentity identity;
  identity.cert_der = der_of<X509, i2d_X509>(cert.get());
  identity.key_der = der_of<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(pkcs8.get());
  return identity;
}

std::string host_config_toml(std::string_view server, std::string_view fingerprint) {
  // Both values are plain ASCII (an address and hex pairs), but quote what TOML needs quoted anyway.
  const auto quoted = [](std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  return "server = " + quoted(server) + "\nfingerprint = " + quoted(fingerprint) + "\n";
}

namespace relay_detail {

void select_relay_alpn(const tlsid::TlsSettings& settings, AlpnLog* log) {
  SSL_CTX_set_alpn_select_cb(settings.native_handle(), &select_alpn, log);
}

tlsid::IdResult<tlsid::SharedTlsSettings> tls12_only_config(const tlsid::TlsIdentity& identity) {
  ERR_clear_error();
  const auto fail = [](std::string_view what) {
    return std::unexpected(tlsid::TlsIdError::tls_config(openssl_reason(what)));
  };
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("SSL_CTX_new failed");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return fail("TLS 1.2 refused");
  }
  if (SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(identity.cert_der.size()), identity.cert_der.data()) !=
      1) {
    return fail("certificate refused");
  }
  const unsigned char* p = identity.key_der.data();
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key_der.size())));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return fail("private key refused");
  return std::make_shared<const tlsid::TlsSettings>(tlsid::TlsSettings::Role::Server, ctx.release());
}

}  // namespace relay_detail

}  // namespace peers
