#include "accounts/limiter.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"

namespace accounts {

namespace {

constexpr std::string_view LOG_TARGET = "accounts";

void add_one(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

void take_one_back(std::uint32_t& count) {
  if (count > 0) --count;
}

// The rest of a window that has reached its limit, if it has.
template <class Map, class Key>
std::optional<Duration> window_lock(const Map& windows, const Key& key, base::MonoTime now, Duration length,
                                    std::uint32_t limit) {
  const auto it = windows.find(key);
  if (it == windows.end()) return std::nullopt;
  const auto end = it->second.window_start + length;
  if (now < end && it->second.count >= limit) return end - now;
  return std::nullopt;
}

// Counts one attempt in a fixed window. With `capped`, a new key finds no room in a full map unless
// stale windows can be pruned, and is then not counted.
template <class Map, class Key>
void count_in_window(Map& windows, const Key& key, base::MonoTime now, Duration length, bool capped) {
  auto it = windows.find(key);
  if (it == windows.end()) {
    if (capped && windows.size() >= MAX_TRACKED) {
      std::erase_if(windows, [&](const auto& entry) { return now - entry.second.window_start >= length; });
      if (windows.size() >= MAX_TRACKED) return;
    }
    it = windows.emplace(typename Map::key_type(key), RateWindow{now, 0}).first;
  }
  auto& w = it->second;
  if (now - w.window_start >= length) {
    w = RateWindow{now, 1};
  } else {
    add_one(w.count);
  }
}

bool locked_at(const FailureRecord& r, base::MonoTime now) { return r.locked_until && now < *r.locked_until; }

void count_pair(std::map<PairKey, FailureRecord>& pairs, PairKey key, base::MonoTime now) {
  auto it = pairs.find(key);
  if (it == pairs.end()) {
    if (pairs.size() >= MAX_TRACKED) {
      std::erase_if(pairs, [&](const auto& entry) {
        const auto& r = entry.second;
        return !locked_at(r, now) && (!r.last_failure || now - *r.last_failure >= PAIR_IDLE_TIME);
      });
      if (pairs.size() >= MAX_TRACKED) {
        base::log::debug(LOG_TARGET, "로그인 실패 기록이 가득 참(1분 안에 {}칸)", MAX_TRACKED);
        return;
      }
    }
    it = pairs.emplace(std::move(key), FailureRecord{}).first;
  }
  auto& r = it->second;
  if (r.locked_until && now >= *r.locked_until) {
    r.count = 0;
    r.locked_until.reset();
  }
  add_one(r.count);
  r.last_failure = now;
  if (r.count >= PAIR_LOCK_AFTER) r.locked_until = now + PAIR_LOCK_TIME;
}

bool trusted_at(const AccountStore& store, std::string_view name, const PeerIp& peer, base::MonoTime now) {
  const auto it = store.trusted.find(name);
  if (it == store.trusted.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const TrustedLogin& t) { return t.ip == peer && now - t.at < TRUST_TIME; });
}

void erase_name(std::map<PairKey, FailureRecord>& pairs, std::string_view name) {
  // The absent address sorts first, so the name's records start here.
  auto it = pairs.lower_bound(PairKey{std::string(name), std::nullopt});
  while (it != pairs.end() && it->first.name == name) it = pairs.erase(it);
}

}  // namespace

PeerIp PeerIp::v4(std::array<std::uint8_t, 4> a) {
  PeerIp ip;
  ip.family = Family::V4;
  std::copy(a.begin(), a.end(), ip.bytes.begin());
  return ip;
}

PeerIp PeerIp::v6(const std::array<std::uint8_t, 16>& a) {
  PeerIp ip;
  ip.family = Family::V6;
  ip.bytes = a;
  return ip;
}

LoginCheck login(AccountStore& store, std::string_view name, const std::optional<PeerIp>& peer, base::MonoTime now) {
  reload_accounts_if_changed(store);
  const auto user = store.users.find(name);
  const bool known = user != store.users.end();
  auto& pairs = known ? store.failures_known : store.failures_unknown;
  PairKey key{std::string(name), peer};

  if (const auto it = pairs.find(key); it != pairs.end() && locked_at(it->second, now)) {
    return Locked{*it->second.locked_until - now};
  }
  if (!(peer && trusted_at(store, name, *peer, now))) {
    if (const auto rest = window_lock(store.name_windows, name, now, NAME_WINDOW, NAME_LIMIT)) return Locked{*rest};
    if (peer) {
      if (const auto rest = window_lock(store.ip_windows, *peer, now, IP_WINDOW, IP_LIMIT)) return Locked{*rest};
    }
  }

  count_pair(pairs, std::move(key), now);
  count_in_window(store.name_windows, name, now, NAME_WINDOW, !known);
  if (peer) count_in_window(store.ip_windows, *peer, now, IP_WINDOW, true);

  if (!known) return Proceed{std::nullopt};
  return Proceed{user->second};
}

void record_login_result(AccountStore& store, std::string_view name, const std::optional<PeerIp>& peer, bool ok) {
  if (!ok) return;
  const PairKey key{std::string(name), peer};
  store.failures_unknown.erase(key);
  store.failures_known.erase(key);
  if (const auto it = store.name_windows.find(name); it != store.name_windows.end()) take_one_back(it->second.count);
  if (!peer) return;
  if (const auto it = store.ip_windows.find(*peer); it != store.ip_windows.end()) take_one_back(it->second.count);

  const auto now = store.clock->now();
  auto& list = store.trusted.try_emplace(std::string(name)).first->second;
  std::erase_if(list, [&](const TrustedLogin& t) { return t.ip == *peer || now - t.at >= TRUST_TIME; });
  if (list.size() >= MAX_TRUSTED_PER_NAME) list.erase(list.begin());
  list.push_back(TrustedLogin{*peer, now});
}

LoginCheck login_from_agent(AccountStore& store, std::string_view name, base::MonoTime now) {
  return login(store, name, std::nullopt, now);
}

void record_login_result_from_agent(AccountStore& store, std::string_view name, bool ok) {
  record_login_result(store, name, std::nullopt, ok);
}

void forget_user_limits(AccountStore& store, std::string_view name) {
  erase_name(store.failures_unknown, name);
  erase_name(store.failures_known, name);
  if (const auto it = store.name_windows.find(name); it != store.name_windows.end()) store.name_windows.erase(it);
  if (const auto it = store.trusted.find(name); it != store.trusted.end()) store.trusted.erase(it);
}

}  // namespace accounts
