#include "accounts/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "accounts/limiter.hpp"
#include "accounts/password_hash.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"

namespace accounts {

namespace {

constexpr std::string_view LOG_TARGET = "accounts";
constexpr std::size_t SALT_BYTES = 16;

std::optional<FileStamp> examine(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100,
                   static_cast<std::uint64_t>(st.st_size)};
}

base::Result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Missing folders are made private: the accounts file is a secret's home.
base::Result<void> create_folders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(base::IoError::from_errno(errno));
    }
  }
  return {};
}

std::optional<AccountErrorKind> name_problem(std::string_view name) {
  if (name.empty()) return AccountErrorKind::EmptyName;
  if (name.size() > MAX_USER_NAME) return AccountErrorKind::NameTooLong;
  if (!base::is_valid_utf8(name) || base::has_control(name)) return AccountErrorKind::BadName;
  return std::nullopt;
}

// Names whose hash differs between the maps: dropped or changed ones in old order, then new ones.
std::vector<std::string> changed_names(const UserMap& before, const UserMap& after) {
  std::vector<std::string> names;
  for (const auto& [name, hash] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != hash) names.push_back(name);
  }
  for (const auto& [name, hash] : after) {
    if (!before.contains(name)) names.push_back(name);
  }
  return names;
}

}  // namespace

std::string account_error_text(const AccountError& error) {
  switch (error.kind) {
    case AccountErrorKind::PasswordTooShort: return "비밀번호는 10자 이상이어야 합니다";
    case AccountErrorKind::EmptyName: return "사용자 이름이 비어 있습니다";
    case AccountErrorKind::NameTooLong: return fmt::format("사용자 이름이 너무 깁니다(최대 {}바이트)", MAX_USER_NAME);
    case AccountErrorKind::BadName: return "사용자 이름에 제어 문자(줄바꿈·탭 등)를 쓸 수 없습니다";
    case AccountErrorKind::Store: return fmt::format("저장 오류: {}", error.detail);
  }
  return {};
}

bool valid_user_name(std::string_view name) { return !name_problem(name); }

AccountResult<UserMap> load_accounts(const std::filesystem::path& path) {
  if (!examine(path)) return UserMap{};
  auto text = read_whole(path);
  if (!text) return std::unexpected(AccountError::store(text.error().text));
  auto stored = parse_stored(*text);
  if (!stored) return std::unexpected(AccountError::store(stored.error()));
  return std::move(stored->users);
}

AccountResult<AccountStore> open_account_store(const std::filesystem::path& directory, const base::Clock& clock) {
  AccountStore store;
  store.path = directory / ACCOUNTS_FILE_NAME;
  store.clock = &clock;
  // Stamp before reading: a change in between is then seen at the next check.
  store.file_stamp = examine(store.path);
  auto users = load_accounts(store.path);
  if (!users) return std::unexpected(users.error());
  store.users = std::move(*users);
  return store;
}

AccountResult<void> save_accounts(AccountStore& store) {
  auto text = serialize_stored(Stored{store.users});
  if (!text) return std::unexpected(AccountError::store(text.error()));
  if (const auto parent = store.path.parent_path(); !parent.empty()) {
    if (auto made = create_folders(parent); !made) return std::unexpected(AccountError::store(made.error().text));
  }
  if (auto written = platform::write_file_atomic(store.path, *text); !written) {
    return std::unexpected(AccountError::store(written.error().text));
  }
  store.file_stamp = examine(store.path);
  return {};
}

AccountResult<void> set_password(AccountStore& store, std::string_view name, std::string_view password) {
  if (const auto problem = name_problem(name)) return std::unexpected(AccountError{*problem, {}});
  // A byte that is not UTF-8 counts as one character, as it would once shown.
  if (base::utf8_scalar_count(base::utf8_lossy(password)) < MIN_PASSWORD_CHARS) {
    return std::unexpected(AccountError{AccountErrorKind::PasswordTooShort, {}});
  }
  const auto salt = base::random_array<SALT_BYTES>();
  auto hash = hash_password(password, b64_encode(salt));
  if (!hash) return std::unexpected(AccountError::store(hash.error()));
  store.users.insert_or_assign(std::string(name), *std::move(hash));
  forget_user_limits(store, name);
  return save_accounts(store);
}

void reload_accounts_if_changed(AccountStore& store) {
  const auto stamp = examine(store.path);
  if (!stamp && !store.file_stamp) return;
  if (stamp && stamp == store.file_stamp) return;
  auto users = load_accounts(store.path);
  if (!users) {
    base::log::warn(LOG_TARGET, "계정 파일을 다시 읽지 못해 이전 계정을 씁니다: {}", account_error_text(users.error()));
    return;
  }
  const auto changed = changed_names(store.users, *users);
  store.users = std::move(*users);
  store.file_stamp = stamp;
  for (const auto& name : changed) forget_user_limits(store, name);
  base::log::info(LOG_TARGET, "계정 파일이 바뀌어 다시 읽었습니다");
}

}  // namespace accounts
