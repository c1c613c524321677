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
#include "tlsid/openssl_ptr.hpp"

namespace peers {

namespace {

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
    tlsid::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    return bio ? pem(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  }
  const unsigned char* p = bytes.data();
  return der(nullptr, &p, static_cast<long>(bytes.size()));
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
    if (offered.size() < relay_detail::AlpnLog::MAX_NAMES) offered.emplace_back(name);
    if (chosen == nullptr && (name == HOST_ALPN || name == VIEWER_ALPN)) {
      chosen = in + pos + 1;
      chosen_len = static_cast<unsigned char>(len);
    }
    pos += 1 + len;
  }
  log->add(std::move(offered));
  if (chosen == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  *out_len = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

// The ALPN callback runs only for a client that offers ALPN; one that offers none is refused here.
int require_alpn(SSL* ssl, int* alert, void*) {
  const unsigned char* ext = nullptr;
  std::size_t ext_len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &ext_len) == 1) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
  return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

tlsid::IdResult<tlsid::TlsIdentity> load_identity(const std::filesystem::path& cert_path,
                                                  const std::filesystem::path& key_path) {
  auto cert_bytes = read_all(cert_path);
  if (!cert_bytes) return std::unexpected(cert_bytes.error());
  auto key_bytes = read_all(key_path);
  if (!key_bytes) return std::unexpected(key_bytes.error());

  const auto fail = [](std::string_view what) {
    return std::unexpected(tlsid::TlsIdError::certificate(tlsid::take_openssl_error(what)));
  };
  ERR_clear_error();
  tlsid::X509Ptr cert(parse_pem_or_der<X509>(*cert_bytes, &PEM_read_bio_X509, &d2i_X509));
  if (!cert) return fail("certificate not readable");
  tlsid::EvpPkeyPtr key(parse_pem_or_der<EVP_PKEY>(*key_bytes, &PEM_read_bio_PrivateKey, &d2i_AutoPrivateKey));
  OPENSSL_cleanse(key_bytes->data(), key_bytes->size());
  if (!key) return fail("private key not readable");
  if (X509_check_private_key(cert.get(), key.get()) != 1) return fail("the key does not belong to the certificate");

  tlsid::Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return fail("private key not convertible");
  tlsid::TlsIdentity identity;
  identity.cert_der = tlsid::der_of<X509, i2d_X509>(cert.get());
  identity.key_der = tlsid::der_of<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(pkcs8.get(), true);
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

void AlpnLog::add(std::vector<std::string> names) {
  if (offers.size() >= MAX_OFFERS) offers.pop_front();
  offers.push_back(std::move(names));
}

void select_relay_alpn(const tlsid::TlsSettings& settings, AlpnLog* log) {
  SSL_CTX_set_client_hello_cb(settings.native_handle(), &require_alpn, nullptr);
  SSL_CTX_set_alpn_select_cb(settings.native_handle(), &select_alpn, log);
}

tlsid::IdResult<tlsid::SharedTlsSettings> tls12_only_config(const tlsid::TlsIdentity& identity) {
  // The product's server settings with the version range moved down; nothing has used them yet.
  auto settings = tlsid::server_config(identity);
  if (!settings) return settings;
  SSL_CTX* ctx = (*settings)->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return std::unexpected(tlsid::TlsIdError::tls_config(tlsid::take_openssl_error("TLS 1.2 refused")));
  }
  return settings;
}

}  // namespace relay_detail

}  // namespace peers
