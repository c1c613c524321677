#include "testing/openssl_server.hpp"

#include <gtest/gtest.h>

namespace vtest {

OpenSslServer::OpenSslServer(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der,
                             const std::vector<std::string>& options) {
  const auto cert = dir_ / "cert.der";
  const auto key = dir_ / "key.der";
  write_file(cert, std::string(cert_der.begin(), cert_der.end()));
  write_file(key, std::string(key_der.begin(), key_der.end()));
  std::vector<std::string> argv = {"openssl",   "s_server", "-accept", "127.0.0.1:0", "-cert",    cert.string(),
                                   "-certform", "DER",      "-key",    key.string(),  "-keyform", "DER"};
  argv.insert(argv.end(), options.begin(), options.end());
  child_.emplace(argv);
  const auto line = child_->wait_for_line("ACCEPT ");
  if (!line) {
    ADD_FAILURE() << "s_server did not start: " << child_->finish();
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

}  // namespace vtest
