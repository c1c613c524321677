#include "system_posix.hpp"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/file_read.hpp"

namespace qx_host::detail {

std::optional<std::string> system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> effective_login_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name) {
    return std::nullopt;
  }
  return std::string(pw.pw_name);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path, platform::ReadOptions{.limit = 64 * 1024});
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace qx_host::detail
