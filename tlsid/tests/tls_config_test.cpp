#include "tlsid/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "support.hpp"

using tlsid::ServerName;
using Kind = tlsid::ServerName::Kind;

namespace {

ServerName dns(std::string s) { return {Kind::Dns, std::move(s)}; }
ServerName ip(std::string s) { return {Kind::Ip, std::move(s)}; }
const ServerName FALLBACK = dns("pelloquarden");

// The same key in its EC-specific (SEC1) encoding instead of PKCS#8.
std::vector<std::uint8_t> sec1_key_of(const tlsid::TlsIdentity& id) {
  return tlsid::der_of<EVP_PKEY, i2d_PrivateKey>(tlsid::test::private_key_of(id).get(), true);
}

}  // namespace

TEST(ServerNameFor, Table) {
  const struct {
    std::string addr;
    ServerName expected;
  } cases[] = {
      {"192.0.2.10:443", ip("192.0.2.10")},
      {"relayhost:443", dns("relayhost")},
      {"relayhost", dns("relayhost")},
      {"[2001:db8::1]:443", ip("2001:db8::1")},
      {"[2001:db8::1", ip("2001:db8::1")},
      {"2001:db8::1:443", ip("2001:db8::1")},
      {"2001:db8::1", FALLBACK},  // cut at the last colon to "2001:db8:"
      {"tls://relayhost:443", FALLBACK},
      {"relay://x", FALLBACK},
      {"", FALLBACK},
      {":443", FALLBACK},
      {"[]:443", FALLBACK},
      {"[relayhost]:443", dns("relayhost")},
      {"[2001:0db8:0000::0001]:443", ip("2001:db8::1")},
      {"relay.example.org.:443", dns("relay.example.org")},
      {"Relay_1.example-host.org:443", dns("Relay_1.example-host.org")},
      {"192.0.2.999:443", FALLBACK},  // not an address, and an all-digit last label is no host name
      {"192.0.2.010:443", FALLBACK},
      {"-relay:443", FALLBACK},
      {"relay host:443", FALLBACK},
      {"릴레이:443", FALLBACK},
      {"[fe80::1%eth0]:443", FALLBACK},
  };
  for (const auto& c : cases) {
    const ServerName got = tlsid::server_name_for(c.addr);
    EXPECT_EQ(got, c.expected) << '"' << c.addr << "\" gave " << (got.kind == Kind::Ip ? "IP " : "DNS ") << got.text;
  }
}

TEST(ServerNameFor, DnsNameRules) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"relayhost", true},
      {"relayhost.", true},
      {"relayhost..", false},
      {".relayhost", false},
      {"a..b", false},
      {label63 + ".org", true},
      {label63 + "a.org", false},
      {name253, true},
      {name253 + ".", true},
      {name253 + "c", false},
      {"a-b.c-d", true},
      {"a-.org", false},
      {"x.-a", false},
      {"_srv.example", true},
      {"host.123", false},
      {"123.host", true},
      {"", false},
      {".", false},
      {"host/path", false},
      {"caf\xc3\xa9.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsid::is_dns_name(c.text), c.valid) << '"' << c.text << '"';
}

TEST(TlsServerConfig, AcceptsGeneratedIdentity) {
  auto id = tlsid::generate_identity("vantreska");
  ASSERT_TRUE(id);
  auto settings = tlsid::server_config(*id);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ((*settings)->role(), tlsid::TlsSettings::Role::Server);
}

TEST(TlsServerConfig, RefusedKeysAndCertificates) {
  auto id = tlsid::generate_identity("vantreska");
  auto other = tlsid::generate_identity("vantreska");
  ASSERT_TRUE(id && other);
  std::vector<std::uint8_t> trailing = id->key_der;
  trailing.push_back(0);

  const struct {
    const char* what;
    std::vector<std::uint8_t> cert;
    std::vector<std::uint8_t> key;
    std::string_view text_has;
  } cases[] = {
      {"SEC1 key", id->cert_der, sec1_key_of(*id), ""},
      {"garbage key", id->cert_der, {1, 2, 3, 4}, ""},
      {"empty key", id->cert_der, {}, ""},
      {"key with trailing bytes", id->cert_der, trailing, "trailing bytes after the DER object"},
      {"key of another certificate", id->cert_der, other->key_der, "key values mismatch"},
      {"garbage certificate", {0x30, 0x03, 0x02, 0x01, 0x01}, id->key_der, ""},
      {"empty certificate", {}, id->key_der, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = tlsid::server_config(tlsid::TlsIdentity{c.cert, c.key});
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind, tlsid::TlsIdError::Kind::TlsConfig);
    const std::string text = settings.error().text();
    EXPECT_TRUE(text.starts_with("TLS 설정 오류: ")) << text;
    EXPECT_GT(text.size(), std::string("TLS 설정 오류: ").size());
    EXPECT_NE(text.find(c.text_has), std::string::npos) << text;
  }
}

TEST(TlsClientConfig, EveryCallBuildsNewSettings) {
  auto a = tlsid::client_config_with_alpn("vantreska/1");
  auto b = tlsid::client_config_with_alpn("vantreska/1");
  EXPECT_NE(a, b);
  EXPECT_NE(a->native_handle(), b->native_handle());
  EXPECT_NE(tlsid::base_client_config()->native_handle(), tlsid::base_client_config()->native_handle());
  EXPECT_EQ(a->role(), tlsid::TlsSettings::Role::Client);
}

TEST(TlsPin, MatchesTheExactText) {
  auto id = tlsid::generate_identity("vantreska");
  ASSERT_TRUE(id);
  const std::string fp = tlsid::cert_fingerprint(id->cert_der);
  std::string lower = fp;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(tlsid::pin_matches(id->cert_der, fp));
  EXPECT_FALSE(tlsid::pin_matches(id->cert_der, lower));
  EXPECT_FALSE(tlsid::pin_matches(id->cert_der, fp + " "));
  EXPECT_FALSE(tlsid::pin_matches({}, tlsid::cert_fingerprint({})));
  EXPECT_FALSE(tlsid::pin_matches(id->cert_der, ""));
}
