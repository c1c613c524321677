#include "tlsid/identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>

#include "base/random.hpp"
#include "tlsid/openssl_ptr.hpp"

namespace tlsid {

namespace {

constexpr std::string_view NOT_BEFORE = "19750101000000Z";
constexpr std::string_view NOT_AFTER = "40960101000000Z";

std::unexpected<TlsIdError> cert_fail(std::string_view what) {
  return std::unexpected(TlsIdError::certificate(take_openssl_error(what)));
}

// DNS names in a certificate are IA5String: seven-bit only.
bool is_ia5(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x7F) return false;
  }
  return true;
}

bool set_random_serial(X509* cert) {
  auto bytes = base::random_array<16>();
  bytes[0] &= 0x7F;  // a positive INTEGER of at most 16 bytes
  BignumPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) return false;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn.get(), nullptr);
  if (serial == nullptr) return false;
  const bool ok = X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  return ok;
}

bool set_validity(X509* cert) {
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* until = ASN1_TIME_new();
  const bool ok = from != nullptr && until != nullptr &&
                  ASN1_TIME_set_string_X509(from, std::string(NOT_BEFORE).c_str()) == 1 &&
                  ASN1_TIME_set_string_X509(until, std::string(NOT_AFTER).c_str()) == 1 &&
                  X509_set1_notBefore(cert, from) == 1 && X509_set1_notAfter(cert, until) == 1;
  ASN1_TIME_free(from);
  ASN1_TIME_free(until);
  return ok;
}

bool set_names(X509* cert, std::string_view name) {
  X509NamePtr subject(X509_NAME_new());
  if (!subject) return false;
  if (X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1,
                                 0) != 1) {
    return false;
  }
  return X509_set_subject_name(cert, subject.get()) == 1 && X509_set_issuer_name(cert, subject.get()) == 1;
}

bool add_dns_san(X509* cert, std::string_view name) {
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  bool ok = names != nullptr && dns != nullptr && text != nullptr &&
            ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    text = nullptr;
    ok = sk_GENERAL_NAME_push(names, dns) > 0;
    if (ok) dns = nullptr;
  }
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(text);
  GENERAL_NAME_free(dns);
  GENERAL_NAMES_free(names);
  return ok;
}

}  // namespace

std::string TlsIdError::text() const {
  switch (kind) {
    case Kind::Certificate: return "인증서 생성 오류: " + reason;
    case Kind::TlsConfig: return "TLS 설정 오류: " + reason;
    case Kind::Io: return "입출력 오류: " + reason;
  }
  return reason;
}

IdResult<TlsIdentity> generate_identity(std::string_view name) {
  ERR_clear_error();
  if (!is_ia5(name)) return std::unexpected(TlsIdError::certificate("name is not an IA5String"));

  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return cert_fail("key generation failed");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return cert_fail("certificate setup failed");
  if (!set_random_serial(cert.get())) return cert_fail("serial number failed");
  if (!set_validity(cert.get())) return cert_fail("validity failed");
  if (!set_names(cert.get(), name)) return cert_fail("subject name refused");
  if (!add_dns_san(cert.get(), name)) return cert_fail("subject alternative name refused");
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return cert_fail("public key refused");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return cert_fail("signing failed");

  TlsIdentity identity;
  identity.cert_der = der_of<X509, i2d_X509>(cert.get());
  if (identity.cert_der.empty()) return cert_fail("certificate encoding failed");
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (pkcs8) identity.key_der = der_of<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(pkcs8.get(), true);
  if (identity.key_der.empty()) return cert_fail("key encoding failed");
  return identity;
}

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    // SHA-256 from the default provider does not fail short of a broken library.
    std::abort();
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(95);
  for (unsigned int i = 0; i < size; ++i) {
    if (i != 0) text += ':';
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0F];
  }
  return text;
}

bool is_fingerprint(std::string_view text) {
  const auto is_upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  std::size_t pieces = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    const std::string_view piece = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (piece.size() != 2 || !is_upper_hex(piece[0]) || !is_upper_hex(piece[1])) return false;
    if (++pieces > 32) return false;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return pieces == 32;
}

}  // namespace tlsid
