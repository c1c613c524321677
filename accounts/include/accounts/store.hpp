#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/limits.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"

namespace accounts {

inline constexpr std::size_t MAX_USER_NAME = 128;      // bytes of UTF-8
inline constexpr std::size_t MIN_PASSWORD_CHARS = 10;  // Unicode scalar values
inline constexpr std::string_view ACCOUNTS_FILE_NAME = "accounts.json";

enum class AccountErrorKind { PasswordTooShort, EmptyName, NameTooLong, BadName, Store };

struct AccountError {
  AccountErrorKind kind;
  std::string detail;  // Store only: the text of the underlying file, JSON or hashing error

  static AccountError store(std::string detail) { return {AccountErrorKind::Store, std::move(detail)}; }
  bool operator==(const AccountError&) const = default;
};

// The display text of an error.
std::string account_error_text(const AccountError& error);

template <class T>
using AccountResult = base::Result<T, AccountError>;

// What tells a changed accounts file apart: last-write time in 100 ns units since the epoch, and size.
struct FileStamp {
  std::int64_t modified = 0;
  std::uint64_t len = 0;
  bool operator==(const FileStamp&) const = default;
};

// User name to PHC string, in byte order of the names.
using UserMap = std::map<std::string, std::string, std::less<>>;

// The content of the accounts file.
struct Stored {
  UserMap users;
  bool operator==(const Stored&) const = default;
};

// The accounts file text: two-space pretty print, names in byte order, no final line break. Fails only
// for a name or hash that is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> serialize_stored(const Stored& stored);
// Strict reading: no byte-order mark, valid UTF-8, nothing but white space after the object, `users`
// present and every hash a string; other top-level keys are ignored.
[[nodiscard]] std::expected<Stored, std::string> parse_stored(std::string_view text);

// The accounts of one file with the login limiter's state.
//
// Thread safety: a store has no lock of its own. Calls that take the same store must not overlap; its
// owner serialises them (the agent keeps its store behind a mutex, locked around login_from_agent and
// record_login_result_from_agent but never around verify_password). Two stores, even on the same file,
// share nothing in memory and may be used on different threads at once: the writing store replaces the
// file whole by an atomic rename, so the reading store sees the old file or the new one, never a mix.
// Everything that takes no store (verify_password, hash_password, dummy_hash, valid_user_name,
// account_error_text, load_accounts) is safe from any thread.
struct AccountStore {
  std::filesystem::path path;
  std::optional<FileStamp> file_stamp;  // as last read or written; none when the file could not be examined
  UserMap users;

  // Login limiter state (in memory only).
  std::map<PairKey, FailureRecord> failures_unknown;
  std::map<PairKey, FailureRecord> failures_known;
  std::map<std::string, RateWindow, std::less<>> name_windows;
  std::map<PeerIp, RateWindow> ip_windows;
  std::map<std::string, std::vector<TrustedLogin>, std::less<>> trusted;  // oldest first

  // Read by record_login_result; must outlive the store.
  const base::Clock* clock = &base::SystemClock::instance();

  AccountStore() = default;
  AccountStore(AccountStore&&) = default;
  AccountStore& operator=(AccountStore&&) = default;
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;
};

// 1 to MAX_USER_NAME bytes of valid UTF-8 without a control character.
bool valid_user_name(std::string_view name);

// A store on "<directory>/accounts.json"; a missing file gives a store without users. Errors are Store.
AccountResult<AccountStore> open_account_store(const std::filesystem::path& directory,
                                               const base::Clock& clock = base::SystemClock::instance());

// Adds the account or replaces its hash and writes the file. Hashes on the calling thread (blocking).
// The file is written from this store's map as it stands; it is never re-read first. On a Store error
// from saving the new hash stays in memory.
AccountResult<void> set_password(AccountStore& store, std::string_view name, std::string_view password);

// The users of an accounts file; a file that cannot be examined (missing) gives none.
AccountResult<UserMap> load_accounts(const std::filesystem::path& path);
AccountResult<void> save_accounts(AccountStore& store);

// Re-reads the file when its stamp differs from the remembered one; a file that cannot be read keeps
// the accounts in force (and is logged each time).
void reload_accounts_if_changed(AccountStore& store);

}  // namespace accounts
