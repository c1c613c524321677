#pragma once

// A running SHA-256 over the bytes of one transfer.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace agent {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the state then starts over.
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// 64 lower-case hexadecimal digits.
std::string digest_hex(const Digest& digest);

}  // namespace agent
