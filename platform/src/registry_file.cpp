#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/registry.hpp"

namespace platform {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view REG_SZ = "REG_SZ";
constexpr std::string_view REG_DWORD = "REG_DWORD";

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// "A\\B\\" and "\\A\\B" name the same key as "A\\B".
std::string normal_key(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(key.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// True when `key` is `ancestor` or lies below it.
bool is_within(std::string_view key, std::string_view ancestor) {
  if (ancestor.empty()) return true;
  if (key.size() < ancestor.size() || !same_name(key.substr(0, ancestor.size()), ancestor)) return false;
  return key.size() == ancestor.size() || key[ancestor.size()] == '\\';
}

// The entry of `object` whose name matches `name`, or end().
Json::iterator find_entry(Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (same_name(it.key(), name)) return it;
  }
  return object.end();
}

Json::const_iterator find_entry(const Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (same_name(it.key(), name)) return it;
  }
  return object.end();
}

// The hive's contents: {"keys": {"<key>": {"<value name>": {"type": "REG_SZ", "data": "…"}}}}.
RegResult<Json> load_hive(const std::filesystem::path& file) {
  auto bytes = read_whole_file(file, ReadOptions{.follow_links = false});
  if (!bytes) {
    if (bytes.error() == ENOENT) return Json{{"keys", Json::object()}};
    return std::unexpected(win32_status_for_errno(bytes.error()));
  }
  Json hive = Json::parse(*bytes, nullptr, false);
  if (hive.is_discarded() || !hive.is_object() || !hive.contains("keys") || !hive["keys"].is_object()) {
    return std::unexpected(ERROR_BADDB);
  }
  return hive;
}

// A value in the hive, or why there is none.
RegResult<const Json*> find_value(const Json& hive, std::string_view key, std::string_view name) {
  const auto& keys = hive["keys"];
  const auto k = find_entry(keys, normal_key(key));
  if (k == keys.end() || !k->is_object()) return std::unexpected(ERROR_FILE_NOT_FOUND);
  const auto v = find_entry(*k, name);
  if (v == k->end()) return std::unexpected(ERROR_FILE_NOT_FOUND);
  if (!v->is_object() || !v->contains("type") || !v->contains("data")) return std::unexpected(ERROR_BADDB);
  return &*v;
}

bool key_exists(const Json& hive, std::string_view key) {
  const std::string k = normal_key(key);
  for (const auto& [name, _] : hive["keys"].items()) {
    if (is_within(name, k)) return true;
  }
  return false;
}

mode_t hive_mode(Hive hive) { return hive == Hive::LocalMachine ? 0644 : 0600; }

// Creates the hive's folder and its missing parents (0755 for the machine, 0700 for a user).
Win32Status ensure_folder(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return win32_status_for_errno(errno);
  }
  return ERROR_SUCCESS;
}

// A hive folder that others may write lets them swap the hive or its lock for their own. Ours is
// tightened; one that another user owns (root aside) or that others may write and is not ours is refused.
Win32Status guard_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return win32_status_for_errno(errno);
  struct stat st{};
  Win32Status status = ERROR_SUCCESS;
  constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
  if (::fstat(fd, &st) != 0) {
    status = win32_status_for_errno(errno);
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    status = ERROR_ACCESS_DENIED;
  } else if ((st.st_mode & OTHERS_WRITE) != 0) {
    if (st.st_uid != ::geteuid()) {
      status = ERROR_ACCESS_DENIED;
    } else if (::fchmod(fd, st.st_mode & 07777 & ~OTHERS_WRITE) != 0) {
      status = win32_status_for_errno(errno);
    }
  }
  ::close(fd);
  return status;
}

// Runs `change` on the hive under its exclusive lock and writes the result back when it succeeds.
template <class Change>
Win32Status change_hive(const std::filesystem::path& file, Hive hive, Change&& change) {
  const mode_t mode = hive_mode(hive);
  if (const auto made = ensure_folder(file.parent_path(), hive == Hive::LocalMachine ? 0755 : 0700);
      made != ERROR_SUCCESS) {
    return made;
  }
  if (const auto guarded = guard_folder(file.parent_path()); guarded != ERROR_SUCCESS) return guarded;
  const auto lock_path = file.string() + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (lock < 0) return win32_status_for_errno(errno);
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(lock);
      return win32_status_for_errno(err);
    }
  }
  Win32Status status = ERROR_SUCCESS;
  auto loaded = load_hive(file);
  if (!loaded) {
    status = loaded.error();
  } else {
    status = change(*loaded);
    if (status == ERROR_SUCCESS) {
      auto written = platform::write_file_atomic(file, loaded->dump(2) + "\n", mode);
      if (!written) {
        status = written.error().kind == base::IoKind::PermissionDenied ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION;
      }
    }
  }
  ::close(lock);  // releases the lock
  return status;
}

Win32Status set_value(const std::filesystem::path& file, Hive hive, std::string_view key, std::string_view name,
                      Json value) {
  return change_hive(file, hive, [&](Json& h) {
    auto& keys = h["keys"];
    const std::string k = normal_key(key);
    auto it = find_entry(keys, k);
    if (it == keys.end()) {
      keys[k] = Json::object();
      it = find_entry(keys, k);
    }
    auto v = find_entry(*it, name);
    if (v == it->end()) {
      (*it)[std::string(name)] = std::move(value);
    } else {
      *v = std::move(value);
    }
    return ERROR_SUCCESS;
  });
}

std::filesystem::path home_folder() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/root";
}

}  // namespace

std::size_t reg_sz_size(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = base::utf8_next(text, pos);
    units += (c && *c > 0xFFFF) ? 2 : 1;
  }
  return (units + 1) * 2;
}

RegistryFiles RegistryFiles::system() {
  return RegistryFiles{"/etc/vantreska/registry/hklm.json", home_folder() / ".config/vantreska/registry/hkcu.json"};
}

const std::filesystem::path& FileRegistry::file_of(Hive hive) const {
  return hive == Hive::LocalMachine ? files_.local_machine : files_.current_user;
}

Win32Status FileRegistry::set_string(Hive hive, std::string_view key, std::string_view name, std::string_view data) {
  if (!base::is_valid_utf8(data) || !base::is_valid_utf8(key) || !base::is_valid_utf8(name)) {
    return ERROR_INVALID_PARAMETER;
  }
  return set_value(file_of(hive), hive, key, name, Json{{"type", REG_SZ}, {"data", data}});
}

Win32Status FileRegistry::set_dword(Hive hive, std::string_view key, std::string_view name, std::uint32_t data) {
  if (!base::is_valid_utf8(key) || !base::is_valid_utf8(name)) return ERROR_INVALID_PARAMETER;
  return set_value(file_of(hive), hive, key, name, Json{{"type", REG_DWORD}, {"data", data}});
}

RegResult<std::string> FileRegistry::get_string(Hive hive, std::string_view key, std::string_view name,
                                                std::size_t max_bytes) const {
  auto h = load_hive(file_of(hive));
  if (!h) return std::unexpected(h.error());
  auto v = find_value(*h, key, name);
  if (!v) return std::unexpected(v.error());
  const Json& value = **v;
  if (value["type"] != REG_SZ) return std::unexpected(ERROR_UNSUPPORTED_TYPE);
  if (!value["data"].is_string()) return std::unexpected(ERROR_BADDB);
  auto text = value["data"].get<std::string>();
  if (reg_sz_size(text) > max_bytes) return std::unexpected(ERROR_MORE_DATA);
  return text;
}

RegResult<std::uint32_t> FileRegistry::get_dword(Hive hive, std::string_view key, std::string_view name) const {
  auto h = load_hive(file_of(hive));
  if (!h) return std::unexpected(h.error());
  auto v = find_value(*h, key, name);
  if (!v) return std::unexpected(v.error());
  const Json& value = **v;
  if (value["type"] != REG_DWORD) return std::unexpected(ERROR_UNSUPPORTED_TYPE);
  if (!value["data"].is_number_unsigned() || value["data"].get<std::uint64_t>() > UINT32_MAX) {
    return std::unexpected(ERROR_BADDB);
  }
  return value["data"].get<std::uint32_t>();
}

Win32Status FileRegistry::delete_value(Hive hive, std::string_view key, std::string_view name) {
  return change_hive(file_of(hive), hive, [&](Json& h) {
    auto& keys = h["keys"];
    auto it = find_entry(keys, normal_key(key));
    if (it == keys.end()) return ERROR_FILE_NOT_FOUND;
    auto v = find_entry(*it, name);
    if (v == it->end()) return ERROR_FILE_NOT_FOUND;
    it->erase(v);
    return ERROR_SUCCESS;
  });
}

Win32Status FileRegistry::delete_tree(Hive hive, std::string_view key) {
  return change_hive(file_of(hive), hive, [&](Json& h) {
    if (!key_exists(h, key)) return ERROR_FILE_NOT_FOUND;
    const std::string k = normal_key(key);
    Json kept = Json::object();
    for (auto& [name, values] : h["keys"].items()) {
      if (!is_within(name, k)) kept[name] = std::move(values);
    }
    h["keys"] = std::move(kept);
    return ERROR_SUCCESS;
  });
}

Win32Status FileRegistry::open_key(Hive hive, std::string_view key) const {
  auto h = load_hive(file_of(hive));
  if (!h) return h.error();
  return key_exists(*h, key) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

Registry& system_registry() {
  static FileRegistry registry(RegistryFiles::system());
  return registry;
}

}  // namespace platform
