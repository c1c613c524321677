#include "sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.hpp"

namespace agent {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
  void init() {
    // Without a context or a digest nothing here can be trusted; this only fails when memory is gone.
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { ctx_->init(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

Digest Sha256::finish() {
  Digest out{};
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &size) != 1 || size != out.size()) std::abort();
  ctx_->init();
  return out;
}

std::string digest_hex(const Digest& digest) { return base::to_hex(digest); }

}  // namespace agent
