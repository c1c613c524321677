#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace accounts {

// Built-in inputs of the dummy hash that unknown names are checked against. They are public knowledge
// and harmless: the outcome of a check against the dummy hash is always thrown away.
inline constexpr std::string_view DUMMY_PASSWORD = "lS`||SY$~ndD!Kj8EEwG&`?eT";  // 25 printable ASCII
inline constexpr std::string_view DUMMY_SALT = "x4cGlLABOkw164ESrNo";            // 19 Base64 characters

// Stored hashes asking for more memory than this are refused unchecked, so a damaged accounts file
// cannot make verification allocate without bound.
inline constexpr std::uint32_t MAX_VERIFY_MEMORY_KIB = 1024 * 1024;  // 1 GiB

struct VerifyLimits {
  std::uint32_t max_memory_kib = MAX_VERIFY_MEMORY_KIB;
};

enum class Argon2Variant { D, I, ID };

// The fields of an Argon2 PHC string, "$argon2id$v=19$m=…,t=…,p=…$<salt>$<hash>". The version may be
// absent (then 0x10). Salt and hash are views into the parsed text, still in unpadded standard Base64.
struct PhcParams {
  Argon2Variant variant;
  std::uint32_t version;
  std::uint32_t memory_kib;
  std::uint32_t iterations;
  std::uint32_t lanes;
  std::string_view salt_b64;
  std::string_view hash_b64;
};

// nullopt when `text` is not an Argon2 PHC string as a whole.
[[nodiscard]] std::optional<PhcParams> parse_phc(std::string_view text);

// Unpadded standard Base64.
std::string b64_encode(std::span<const std::uint8_t> bytes);

// A new PHC string: Argon2id v0x13, 19456 KiB, 2 iterations, 1 lane, 32-byte output, with `salt_b64`
// (unpadded standard Base64 of at least 8 bytes) as its salt. The error is the hashing failure's text.
// Blocking: takes tens of milliseconds and 19 MiB of memory.
[[nodiscard]] std::expected<std::string, std::string> hash_password(std::string_view password,
                                                                    std::string_view salt_b64);

// True only when `stored` is a PHC string that `password` (its bytes) matches; algorithm, version,
// parameters and salt come from the string. Without a stored string the dummy hash is checked the same
// way and the answer is false, so an unknown name costs the same work as a known one.
// Blocking and safe to call from any thread; never call it with a store's lock held.
bool verify_password(const std::optional<std::string>& stored, std::string_view password,
                     const VerifyLimits& limits = {});

// The process-wide dummy PHC string, computed on first use (thread-safe) from DUMMY_PASSWORD and
// DUMMY_SALT. A failure to compute it ends the process.
const std::string& dummy_hash();

}  // namespace accounts
