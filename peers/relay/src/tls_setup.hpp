#pragma once

// The relay's TLS settings beyond tlsid's: ALPN selection with a record of what clients offered, and the
// TLS 1.2-only endpoint of a misbehaving relay.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "tlsid/identity.hpp"
#include "tlsid/tls_config.hpp"

namespace peers::relay_detail {

// Filled by the ALPN callback on the relay's thread. Only the latest offers are kept, each cut to its
// first names, so that what a client offers costs the relay nothing lasting.
struct AlpnLog {
  static constexpr std::size_t MAX_OFFERS = 100;
  static constexpr std::size_t MAX_NAMES = 16;

  std::deque<std::vector<std::string>> offers;

  void add(std::vector<std::string> names);
};

// Selects "vantreska/1" or "vantreska-viewer/1", whichever the client offers first; a client offering
// neither, or no ALPN at all, fails the handshake with no_application_protocol. Call before the settings
// serve a stream; `log` must outlive them.
void select_relay_alpn(const tlsid::TlsSettings& settings, AlpnLog* log);

// Server settings for `identity` that speak TLS 1.2 and nothing newer.
tlsid::IdResult<tlsid::SharedTlsSettings> tls12_only_config(const tlsid::TlsIdentity& identity);

}  // namespace peers::relay_detail
