#include <gtest/gtest.h>

#include "support.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace peers::test {
namespace {

std::string run(const std::vector<std::string>& argv) {
  auto done = vtest::run_process(argv);
  EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
  return done.out;
}

// A key and a self-signed certificate as openssl makes them, in PEM and in DER, with the key also in
// the older SEC 1 form.
struct OpenSslFiles {
  vtest::TempDir dir;
  std::filesystem::path at(std::string_view name) const { return dir / name; }

  OpenSslFiles() {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
         "/CN=relay.example", "-days", "2", "-keyout", at("key.pem"), "-out", at("cert.pem")});
    run({"openssl", "x509", "-in", at("cert.pem"), "-outform", "DER", "-out", at("cert.der")});
    run({"openssl", "pkey", "-in", at("key.pem"), "-outform", "DER", "-out", at("key.der")});
    run({"openssl", "ec", "-in", at("key.pem"), "-outform", "DER", "-out", at("key-sec1.der")});
  }

  // openssl's own fingerprint of the certificate, in the pin's form.
  std::string fingerprint() const {
    auto line = run({"openssl", "x509", "-in", at("cert.pem"), "-noout", "-fingerprint", "-sha256"});
    line = line.substr(line.find('=') + 1);
    return line.substr(0, line.find('\n'));
  }
};

TEST(RelayIdentity, OpenSslCertificateInEveryFormIsPinnedByItsOwnFingerprint) {
  OpenSslFiles files;
  const auto expected = files.fingerprint();
  ASSERT_EQ(expected.size(), 95u) << expected;
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"cert.pem", "key.pem"}, {"cert.der", "key.der"}, {"cert.pem", "key-sec1.der"}};
  for (const auto& [cert, key] : forms) {
    SCOPED_TRACE(cert + " " + key);
    auto identity = load_identity(files.at(cert), files.at(key));
    ASSERT_TRUE(identity) << identity.error().text();
    RelayOptions options;
    options.identity = std::move(*identity);
    auto relay = start_relay(std::move(options));
    EXPECT_EQ(relay->fingerprint(), expected);
    auto host = HostLink::open(relay->address(), expected);
    ASSERT_TRUE(host) << host.error().text;
    EXPECT_TRUE(host->send(hello_as(proto::role::Attended{})));
    EXPECT_TRUE(host->expect<proto::relay::Assigned>());
  }
}

TEST(RelayIdentity, UnusableFilesAreRefused) {
  OpenSslFiles files;
  OpenSslFiles others;
  auto missing = load_identity(files.at("none.pem"), files.at("key.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, tlsid::TlsIdError::Kind::Io);
  EXPECT_EQ(missing.error().io_kind, base::IoKind::NotFound);

  auto not_a_cert = load_identity(files.at("key.pem"), files.at("key.pem"));
  ASSERT_FALSE(not_a_cert);
  EXPECT_EQ(not_a_cert.error().kind, tlsid::TlsIdError::Kind::Certificate);

  auto foreign_key = load_identity(files.at("cert.pem"), others.at("key.pem"));
  ASSERT_FALSE(foreign_key);
  EXPECT_EQ(foreign_key.error().kind, tlsid::TlsIdError::Kind::Certificate);
  EXPECT_NE(foreign_key.error().text().find("mismatch"), std::string::npos) << foreign_key.error().text();
}

TEST(RelayIdentity, HostConfigurationNamesTheServerAndTheFingerprint) {
  EXPECT_EQ(host_config_toml("127.0.0.1:4433", "AB:CD"), "server = \"127.0.0.1:4433\"\nfingerprint = \"AB:CD\"\n");
  EXPECT_EQ(host_config_toml("a\"b\\c", "x"), "server = \"a\\\"b\\\\c\"\nfingerprint = \"x\"\n");
}

}  // namespace
}  // namespace peers::test
