#include "support.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio/connect.hpp>

namespace tlsid::test {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(const asio::any_io_executor& client_ex,
                                                                 const asio::any_io_executor& server_ex) {
  asio::ip::tcp::acceptor acceptor(server_ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(client_ex);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept(server_ex);
  return {std::move(client), std::move(server)};
}

EvpPkeyPtr private_key_of(const TlsIdentity& identity) {
  const unsigned char* p = identity.key_der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.key_der.size())));
  EXPECT_TRUE(info);
  return EvpPkeyPtr(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
}

std::vector<std::uint8_t> expired_copy(const TlsIdentity& identity) {
  const unsigned char* p = identity.cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(identity.cert_der.size())));
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* until = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(from, "20000101000000Z");
  ASN1_TIME_set_string_X509(until, "20010101000000Z");
  X509_set1_notBefore(cert.get(), from);
  X509_set1_notAfter(cert.get(), until);
  X509_sign(cert.get(), private_key_of(identity).get(), EVP_sha256());
  ASN1_TIME_free(from);
  ASN1_TIME_free(until);
  return der_of<X509, i2d_X509>(cert.get());
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace tlsid::test
