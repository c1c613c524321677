#pragma once

// TLS settings of both ends. Everything is TLS 1.3 only. Trust in a server never comes from certificate
// authorities: the client accepts any chain during the handshake (`PinLater`) and afterwards compares
// the fingerprint of the presented certificate with its configured pin (`pin_matches`).

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tlsid/identity.hpp"

namespace tlsid {

// The name a client puts into its handshake.
struct ServerName {
  enum class Kind { Dns, Ip };

  Kind kind = Kind::Dns;
  // A DNS name without its final root dot, or the address in standard text form ("2001:db8::1").
  std::string text;

  bool operator==(const ServerName&) const = default;
};

// The name used where an address yields no usable one.
inline constexpr std::string_view FALLBACK_SERVER_NAME = "pelloquarden";

// The TLS server name for a relay address ("host:port", "[v6]:port", "host"): the host part as an IP
// address if it is one, else as a DNS name, else FALLBACK_SERVER_NAME. Addresses with "://" are not
// taken apart and give the fallback too.
ServerName server_name_for(std::string_view addr);

// Host-name syntax for a server name: ASCII letters, digits, "-" and "_", labels of 1 to 63 characters
// that neither begin nor end with "-", at most 253 characters, one final "." allowed, and a last label
// that is not all digits (such a text is a malformed address, not a name).
bool is_dns_name(std::string_view text);

// One OpenSSL context with the role it was made for. Settings are immutable once a stream has used them
// and may then serve any number of streams at once; adjust the native context only before that.
class TlsSettings {
 public:
  enum class Role { Client, Server };

  // Takes over one reference to `ctx`.
  TlsSettings(Role role, SSL_CTX* ctx) noexcept : role_(role), ctx_(ctx) {}
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  Role role() const { return role_; }
  SSL_CTX* native_handle() const { return ctx_; }

 private:
  Role role_;
  SSL_CTX* ctx_;
};

using SharedTlsSettings = std::shared_ptr<const TlsSettings>;

// The client's server-certificate verifier. It accepts any chain, whatever the end-entity certificate,
// intermediates, name, stapled status and time, because trust comes from the pin that follows. OpenSSL
// still checks the TLS 1.3 CertificateVerify signature against the presented certificate's key, so a
// server that does not hold that key fails the handshake. A session below TLS 1.3 is refused.
struct PinLater {
  static constexpr std::string_view TLS12_REFUSED = "TLS 1.2 는 쓰지 않습니다";

  // Puts the verifier on a client context.
  static void install(SSL_CTX* ctx);
};

// Client settings: TLS 1.3 only, PinLater, no client certificate, server name indication on, no ALPN,
// no session cache. A new context on every call.
SharedTlsSettings base_client_config();

// base_client_config with exactly one ALPN protocol (1 to 255 bytes). A new context on every call, so two
// results share nothing, not even a session cache. The server's ALPN choice is never looked at.
SharedTlsSettings client_config_with_alpn(std::string_view proto);

// Server settings for `identity`: TLS 1.3 only, no client authentication, the certificate alone and its
// key, which must be PKCS#8 DER. No session is stored and no ticket issued, so nothing is ever resumed;
// no ALPN. Fails with TlsConfig and the library's text when the certificate or key is refused.
IdResult<SharedTlsSettings> server_config(const TlsIdentity& identity);

// The pin rule: the first certificate the server presented has exactly the configured fingerprint text.
// Check it after the handshake and before anything is written; on a mismatch close without writing.
[[nodiscard]] bool pin_matches(std::span<const std::uint8_t> presented_cert_der, std::string_view pinned_fingerprint);

}  // namespace tlsid
