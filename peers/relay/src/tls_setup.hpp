#pragma once

// The relay's TLS settings beyond tlsid's: ALPN selection with a record of what clients offered, and the
// TLS 1.2-only endpoint of a misbehaving relay.

#include <string>
#include <vector>

#include "tlsid/identity.hpp"
#include "tlsid/tls_config.hpp"

namespace peers::relay_detail {

// Filled by the ALPN callback on the relay's thread.
struct AlpnLog {
  std::vector<std::vector<std::string>> offers;
};

// Selects "vantreska/1" or "vantreska-viewer/1", whichever the client offers first; a client offering
// neither fails the handshake. Call before the settings serve a stream; `log` must outlive them.
void select_relay_alpn(const tlsid::TlsSettings& settings, AlpnLog* log);

// Server settings for `identity` that speak TLS 1.2 and nothing newer.
tlsid::IdResult<tlsid::SharedTlsSettings> tls12_only_config(const tlsid::TlsIdentity& identity);

}  // namespace peers::relay_detail
