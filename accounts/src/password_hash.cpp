#include "accounts/password_hash.hpp"

#include <argon2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/log.hpp"

namespace accounts {

namespace {

constexpr std::uint32_t ITERATIONS = 2;
constexpr std::uint32_t MEMORY_KIB = 19456;
constexpr std::uint32_t LANES = 1;
constexpr std::uint32_t HASH_LEN = 32;

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool b64_chars_only(std::string_view s) {
  for (char c : s) {
    if (b64_value(c) < 0) return false;
  }
  return true;
}

// Canonical unpadded Base64 only: a lone trailing character or stray low bits are refused.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

// A decimal without sign or leading zero that fits in 32 bits, as the Argon2 reference decoder takes it.
std::optional<std::uint32_t> take_decimal(std::string_view& s) {
  std::size_t n = 0;
  std::uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(s[n] - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++n;
  }
  if (n == 0 || (s[0] == '0' && n > 1)) return std::nullopt;
  s.remove_prefix(n);
  return static_cast<std::uint32_t>(v);
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

argon2_type library_type(Argon2Variant v) {
  switch (v) {
    case Argon2Variant::D: return Argon2_d;
    case Argon2Variant::I: return Argon2_i;
    case Argon2Variant::ID: return Argon2_id;
  }
  return Argon2_id;
}

bool check_phc(const std::string& stored, std::string_view password, const VerifyLimits& limits) {
  const auto params = parse_phc(stored);
  if (!params || params->memory_kib > limits.max_memory_kib) return false;
  if (password.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  return argon2_verify(stored.c_str(), password.data(), password.size(), library_type(params->variant)) == ARGON2_OK;
}

}  // namespace

std::optional<PhcParams> parse_phc(std::string_view s) {
  PhcParams p{};
  if (take(s, "$argon2id$")) {
    p.variant = Argon2Variant::ID;
  } else if (take(s, "$argon2i$")) {
    p.variant = Argon2Variant::I;
  } else if (take(s, "$argon2d$")) {
    p.variant = Argon2Variant::D;
  } else {
    return std::nullopt;
  }
  p.version = ARGON2_VERSION_10;
  if (take(s, "v=")) {
    const auto v = take_decimal(s);
    if (!v || !take(s, "$")) return std::nullopt;
    p.version = *v;
  }
  std::optional<std::uint32_t> m, t, lanes;
  if (!take(s, "m=") || !(m = take_decimal(s)) || !take(s, ",t=") || !(t = take_decimal(s)) || !take(s, ",p=") ||
      !(lanes = take_decimal(s)) || !take(s, "$")) {
    return std::nullopt;
  }
  p.memory_kib = *m;
  p.iterations = *t;
  p.lanes = *lanes;
  const auto sep = s.find('$');
  if (sep == std::string_view::npos) return std::nullopt;
  p.salt_b64 = s.substr(0, sep);
  p.hash_b64 = s.substr(sep + 1);
  if (p.salt_b64.empty() || p.hash_b64.empty() || !b64_chars_only(p.salt_b64) || !b64_chars_only(p.hash_b64)) {
    return std::nullopt;
  }
  return p;
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(ALPHABET[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(ALPHABET[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::expected<std::string, std::string> hash_password(std::string_view password, std::string_view salt_b64) {
  const auto salt = b64_decode(salt_b64);
  if (!salt) return std::unexpected("salt is not valid Base64");
  if (password.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(argon2_error_message(ARGON2_PWD_TOO_LONG));
  }
  std::string encoded(
      argon2_encodedlen(ITERATIONS, MEMORY_KIB, LANES, static_cast<std::uint32_t>(salt->size()), HASH_LEN, Argon2_id),
      '\0');
  const int rc = argon2id_hash_encoded(ITERATIONS, MEMORY_KIB, LANES, password.data(), password.size(), salt->data(),
                                       salt->size(), HASH_LEN, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

const std::string& dummy_hash() {
  static const std::string hash = [] {
    auto h = hash_password(DUMMY_PASSWORD, DUMMY_SALT);
    if (!h) {
      base::log::error("accounts", "dummy hash: {}", h.error());
      std::fprintf(stderr, "accounts: dummy hash: %s\n", h.error().c_str());
      std::abort();
    }
    return *std::move(h);
  }();
  return hash;
}

bool verify_password(const std::optional<std::string>& stored, std::string_view password, const VerifyLimits& limits) {
  if (!stored) {
    (void)check_phc(dummy_hash(), password, limits);
    return false;
  }
  return check_phc(*stored, password, limits);
}

}  // namespace accounts
