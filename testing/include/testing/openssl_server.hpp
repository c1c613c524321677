#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace vtest {

// `openssl s_server` on 127.0.0.1 with a port of the kernel's choice, serving a DER certificate and its
// PKCS#8 DER key, with `options` added (as "-tls1_2"). The port is 0 when the server did not start.
class OpenSslServer {
 public:
  OpenSslServer(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der,
                const std::vector<std::string>& options);
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace vtest
