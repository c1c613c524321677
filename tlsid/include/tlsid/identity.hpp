#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace tlsid {

// A certificate with its private key, owned by whoever made it and handed on by move.
struct TlsIdentity {
  std::vector<std::uint8_t> cert_der;  // X.509, DER
  std::vector<std::uint8_t> key_der;   // PKCS#8, DER
};

// The error of certificates and TLS settings.
struct TlsIdError {
  enum class Kind { Certificate, TlsConfig, Io };

  Kind kind = Kind::Certificate;
  std::string reason;                          // the library's text, or the I/O error's text
  base::IoKind io_kind = base::IoKind::Other;  // for Io only

  static TlsIdError certificate(std::string reason) { return {Kind::Certificate, std::move(reason)}; }
  static TlsIdError tls_config(std::string reason) { return {Kind::TlsConfig, std::move(reason)}; }
  static TlsIdError io(const base::IoError& e) { return {Kind::Io, e.text, e.kind}; }

  // "인증서 생성 오류: …", "TLS 설정 오류: …" or "입출력 오류: …".
  std::string text() const;

  bool operator==(const TlsIdError&) const = default;
};

template <class T>
using IdResult = base::Result<T, TlsIdError>;

// A fresh ECDSA P-256 key, self-signed with ecdsa-with-SHA256: subject exactly CN=name, exactly one
// subject alternative name DNS:name, version 3, a random 16-byte serial, valid 1975-01-01 to 4096-01-01.
IdResult<TlsIdentity> generate_identity(std::string_view name);

// SHA-256 of exactly these bytes as 32 upper-case hex pairs joined by ":" (95 characters).
std::string cert_fingerprint(std::span<const std::uint8_t> der);

// True exactly for the form cert_fingerprint produces.
bool is_fingerprint(std::string_view text);

}  // namespace tlsid
