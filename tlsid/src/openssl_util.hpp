#pragma once

// This module's own names for the OpenSSL helpers it shares in tlsid/openssl_ptr.hpp.

#include "tlsid/openssl_ptr.hpp"

namespace tlsid::detail {

using tlsid::BignumPtr;
using tlsid::der_of;
using tlsid::EvpPkeyPtr;
using tlsid::OpenSslFree;
using tlsid::Pkcs8Ptr;
using tlsid::SslCtxPtr;
using tlsid::take_openssl_error;
using tlsid::X509NamePtr;
using tlsid::X509Ptr;

}  // namespace tlsid::detail
