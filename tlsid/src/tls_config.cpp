#include "tlsid/tls_config.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <optional>

#include "base/log.hpp"
#include "tlsid/openssl_ptr.hpp"

namespace tlsid {

namespace {

std::optional<ServerName> parse_ip(std::string_view host) {
  const std::string text(host);
  char canonical[INET6_ADDRSTRLEN] = {};
  unsigned char raw[sizeof(in6_addr)];
  for (const int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), raw) == 1 &&
        ::inet_ntop(family, raw, canonical, sizeof canonical) != nullptr) {
      return ServerName{ServerName::Kind::Ip, canonical};
    }
  }
  return std::nullopt;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_label_char(c)) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// OpenSSL cannot build a context only when memory or the library itself is broken; settings that
// "cannot fail" have no way to report that, and nothing sensible can run without them.
SSL_CTX* new_context_or_die(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    base::log::error("tlsid", "TLS context: {}", take_openssl_error("SSL_CTX_new failed"));
    std::abort();
  }
  return ctx;
}

// The chain is not judged here: the pin after the handshake decides. Only a session below TLS 1.3,
// which the version limits already rule out, is refused.
int accept_any_chain(X509_STORE_CTX* store, void*) {
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr && SSL_version(ssl) < TLS1_3_VERSION) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL, "%s", std::string(PinLater::TLS12_REFUSED).c_str());
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

std::unexpected<TlsIdError> config_fail(std::string_view what) {
  return std::unexpected(TlsIdError::tls_config(take_openssl_error(what)));
}

// Strict DER: one whole object and nothing after it.
template <class Ptr, class T>
Ptr parse_whole(T* (*parse)(T**, const unsigned char**, long), std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  Ptr object(parse(nullptr, &p, static_cast<long>(der.size())));
  if (object && p != der.data() + der.size()) {
    ERR_raise_data(ERR_LIB_ASN1, ASN1_R_TOO_LONG, "%s", "trailing bytes after the DER object");
    object.reset();
  }
  return object;
}

}  // namespace

TlsSettings::~TlsSettings() { SSL_CTX_free(ctx_); }

bool is_dns_name(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    last = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (!is_label(last)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_digits(last);
}

ServerName server_name_for(std::string_view addr) {
  ServerName fallback{ServerName::Kind::Dns, std::string(FALLBACK_SERVER_NAME)};
  if (addr.find("://") != std::string_view::npos) return fallback;
  std::string_view host = addr;
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (auto ip = parse_ip(host)) return *ip;
  if (!is_dns_name(host)) return fallback;
  if (host.ends_with('.')) host.remove_suffix(1);  // the root dot never goes on the wire
  return ServerName{ServerName::Kind::Dns, std::string(host)};
}

void PinLater::install(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, accept_any_chain, nullptr);
}

SharedTlsSettings base_client_config() {
  SSL_CTX* ctx = new_context_or_die(TLS_client_method());
  PinLater::install(ctx);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return std::make_shared<const TlsSettings>(TlsSettings::Role::Client, ctx);
}

SharedTlsSettings client_config_with_alpn(std::string_view proto) {
  if (proto.empty() || proto.size() > 255) {
    base::log::error("tlsid", "ALPN protocol of {} bytes", proto.size());
    std::abort();
  }
  auto settings = base_client_config();
  std::string wire(1, static_cast<char>(proto.size()));
  wire += proto;
  // The one OpenSSL call that returns 0 on success.
  if (SSL_CTX_set_alpn_protos(settings->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size())) != 0) {
    base::log::error("tlsid", "ALPN: {}", take_openssl_error("SSL_CTX_set_alpn_protos failed"));
    std::abort();
  }
  return settings;
}

IdResult<SharedTlsSettings> server_config(const TlsIdentity& identity) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return config_fail("SSL_CTX_new failed");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return config_fail("TLS 1.3 refused");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  auto cert = parse_whole<X509Ptr>(d2i_X509, identity.cert_der);
  if (!cert) return config_fail("certificate not readable");
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) return config_fail("certificate refused");

  // d2i_PrivateKey would also take other key encodings; only PKCS#8 is accepted.
  auto pkcs8 = parse_whole<Pkcs8Ptr>(d2i_PKCS8_PRIV_KEY_INFO, identity.key_der);
  if (!pkcs8) return config_fail("private key is not PKCS#8");
  EvpPkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
  if (!key) return config_fail("private key not readable");
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return config_fail("private key refused");

  // A server that resumes nothing: no cache, and no TLS 1.3 tickets (OpenSSL issues two unless told).
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  return std::make_shared<const TlsSettings>(TlsSettings::Role::Server, ctx.release());
}

bool pin_matches(std::span<const std::uint8_t> presented_cert_der, std::string_view pinned_fingerprint) {
  return !presented_cert_der.empty() && cert_fingerprint(presented_cert_der) == pinned_fingerprint;
}

}  // namespace tlsid
