#include "tlsid/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "platform/atomic_file.hpp"
#include "support.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

using tlsid::cert_fingerprint;
using tlsid::generate_identity;
using tlsid::is_fingerprint;
using tlsid::TlsIdError;
using vtest::Child;
using vtest::TempDir;

namespace {

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

std::string openssl_output(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "openssl");
  Child child(argv);
  child.close_stdin();
  std::string out = child.finish();
  EXPECT_EQ(child.exit_code(), 0) << out;
  return out;
}

const std::string SAMPLE =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

}  // namespace

TEST(TlsIdentity, CertificateAsOpenSslReadsIt) {
  auto id = generate_identity("vantreska");
  ASSERT_TRUE(id) << id.error().text();
  TempDir dir;
  ASSERT_TRUE(platform::write_file_atomic(dir / "cert.der", id->cert_der));
  ASSERT_TRUE(platform::write_file_atomic(dir / "key.der", id->key_der));

  const std::string text =
      openssl_output({"x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout", "-text"});
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Issuer: CN = vantreska\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: CN = vantreska\n"), std::string::npos);
  EXPECT_NE(text.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos);
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos);
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Subject Alternative Name"), std::string::npos);
  EXPECT_EQ(count_of(text, "DNS:"), 1u);
  EXPECT_NE(text.find("DNS:vantreska\n"), std::string::npos);
  EXPECT_EQ(count_of(text, "X509v3 "), 2u) << "one extension: the header line and its name";

  // The key is PKCS#8: the parser that takes nothing else reads it.
  openssl_output({"pkey", "-inform", "DER", "-in", (dir / "key.der").string(), "-noout"});
  const std::string pkcs8 =
      openssl_output({"pkcs8", "-inform", "DER", "-nocrypt", "-in", (dir / "key.der").string(), "-outform", "PEM"});
  EXPECT_NE(pkcs8.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(TlsIdentity, SerialIsSixteenRandomBytesAndPositive) {
  auto a = generate_identity("vantreska");
  auto b = generate_identity("vantreska");
  ASSERT_TRUE(a && b);
  const auto serial_of = [](const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bytes(bn), 16);
    char* hex = BN_bn2hex(bn);
    std::string s(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(cert);
    return s;
  };
  EXPECT_NE(serial_of(a->cert_der), serial_of(b->cert_der));
}

TEST(TlsIdentity, TwoIdentitiesDiffer) {
  auto a = generate_identity("vantreska");
  auto b = generate_identity("vantreska");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_der, b->key_der);
  EXPECT_NE(cert_fingerprint(a->cert_der), cert_fingerprint(b->cert_der));
}

TEST(TlsIdentity, NamesTheGeneratorRefuses) {
  for (const std::string& name : {std::string(""), std::string(65, 'a'), std::string("bäume")}) {
    SCOPED_TRACE(name);
    auto id = generate_identity(name);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, TlsIdError::Kind::Certificate);
    EXPECT_TRUE(id.error().text().starts_with("인증서 생성 오류: ")) << id.error().text();
    EXPECT_GT(id.error().text().size(), std::string("인증서 생성 오류: ").size());
  }
}

TEST(TlsIdentity, ErrorTexts) {
  EXPECT_EQ(TlsIdError::certificate("bad name").text(), "인증서 생성 오류: bad name");
  EXPECT_EQ(TlsIdError::tls_config("key values mismatch").text(), "TLS 설정 오류: key values mismatch");
  const auto io = TlsIdError::io(base::IoError{base::IoKind::NotFound, "No such file or directory (os error 2)"});
  EXPECT_EQ(io.text(), "입출력 오류: No such file or directory (os error 2)");
  EXPECT_EQ(io.io_kind, base::IoKind::NotFound);
}

TEST(CertFingerprint, EqualsOpenSslAndHasTheForm) {
  auto id = generate_identity("vantreska");
  ASSERT_TRUE(id);
  TempDir dir;
  ASSERT_TRUE(platform::write_file_atomic(dir / "cert.der", id->cert_der));
  const std::string out = openssl_output(
      {"x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout", "-fingerprint", "-sha256"});
  const std::string fp = cert_fingerprint(id->cert_der);
  EXPECT_EQ(out, "sha256 Fingerprint=" + fp + "\n");
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_EQ(std::count(fp.begin(), fp.end(), ':'), 31);
  EXPECT_TRUE(is_fingerprint(fp));
}

TEST(CertFingerprint, KnownDigestKeepsLeadingZeros) {
  // SHA-256 of "abc" is ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad.
  EXPECT_EQ(cert_fingerprint(tlsid::test::bytes_of("abc")),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

TEST(CertFingerprint, IsFingerprintTable) {
  std::string lower = SAMPLE;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string spaced;
  for (char c : SAMPLE) {
    spaced += c;
    if (c == ':') spaced += ' ';
  }
  const std::string pairs31 = SAMPLE.substr(0, SAMPLE.size() - 3);
  const std::string pairs33 = SAMPLE + ":00";
  std::string one_char = SAMPLE;
  one_char.erase(0, 1);
  std::string three_chars = SAMPLE;
  three_chars.insert(0, "A");

  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {SAMPLE, true},
      {lower, false},
      {SAMPLE + ":", false},
      {":" + SAMPLE, false},
      {pairs31, false},
      {pairs33, false},
      {one_char, false},
      {three_chars, false},
      {spaced, false},
      {"", false},
      {std::string(31, ':'), false},
      {"AB-CD" + SAMPLE.substr(5), false},
      {"G0" + SAMPLE.substr(2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fingerprint(c.text), c.valid) << '"' << c.text << '"';
}
