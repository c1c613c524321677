#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"

namespace accounts {

using Duration = base::MonoClock::duration;

inline constexpr std::uint32_t PAIR_LOCK_AFTER = 5;
inline constexpr Duration PAIR_LOCK_TIME = std::chrono::seconds(60);
inline constexpr Duration PAIR_IDLE_TIME = std::chrono::seconds(60);
inline constexpr Duration NAME_WINDOW = std::chrono::seconds(600);
inline constexpr std::uint32_t NAME_LIMIT = 300;
inline constexpr Duration IP_WINDOW = std::chrono::seconds(60);
inline constexpr std::uint32_t IP_LIMIT = 30;
inline constexpr Duration TRUST_TIME = std::chrono::seconds(2'592'000);  // 30 days
inline constexpr std::size_t MAX_TRUSTED_PER_NAME = 16;
inline constexpr std::size_t MAX_TRACKED = 1024;

// A peer's IP address. Addresses of different families never match, so an IPv4 address and its
// IPv4-mapped IPv6 form are two addresses.
struct PeerIp {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static PeerIp v4(std::array<std::uint8_t, 4> a);
  static PeerIp v6(const std::array<std::uint8_t, 16>& a);
  auto operator<=>(const PeerIp&) const = default;
};

// Key of the pair maps: a user name and the peer it came from, if known. The absent address is a
// value of its own and sorts first, so all records of one name are adjacent.
struct PairKey {
  std::string name;
  std::optional<PeerIp> ip;
  auto operator<=>(const PairKey&) const = default;
};

struct FailureRecord {
  std::uint32_t count = 0;
  std::optional<base::MonoTime> last_failure;
  std::optional<base::MonoTime> locked_until;
  bool operator==(const FailureRecord&) const = default;
};

struct RateWindow {
  base::MonoTime window_start;
  std::uint32_t count = 0;
  bool operator==(const RateWindow&) const = default;
};

struct TrustedLogin {
  PeerIp ip;
  base::MonoTime at;
  bool operator==(const TrustedLogin&) const = default;
};

// The answers of `login`.
struct Locked {
  Duration retry_after;
  bool operator==(const Locked&) const = default;
};
struct Proceed {
  std::optional<std::string> stored_hash;  // none for a name that is not an account
  bool operator==(const Proceed&) const = default;
};
using LoginCheck = std::variant<Locked, Proceed>;

}  // namespace accounts
