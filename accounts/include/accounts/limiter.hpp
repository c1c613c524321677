#pragma once

#include <optional>
#include <string_view>

#include "accounts/limits.hpp"
#include "accounts/store.hpp"

namespace accounts {

// Before a password check. Re-reads the accounts file if it changed, then either refuses (nothing
// counted) or pre-counts the attempt as a failure and hands out the name's stored hash.
[[nodiscard]] LoginCheck login(AccountStore& store, std::string_view name, const std::optional<PeerIp>& peer,
                               base::MonoTime now);

// After the password check: a success takes the pre-counted failure back and, with a peer, trusts it.
void record_login_result(AccountStore& store, std::string_view name, const std::optional<PeerIp>& peer, bool ok);

// The agent's forms: no peer address, so only the (name, no address) pair and the name window limit.
[[nodiscard]] LoginCheck login_from_agent(AccountStore& store, std::string_view name, base::MonoTime now);
void record_login_result_from_agent(AccountStore& store, std::string_view name, bool ok);

// Drops the pair records of the name for every address, its name window and its trusted list.
void forget_user_limits(AccountStore& store, std::string_view name);

}  // namespace accounts
