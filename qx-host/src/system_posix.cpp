#include "system_posix.hpp"

#include <unistd.h>

#include "platform/console_user.hpp"
#include "platform/file_read.hpp"

namespace qx_host::detail {

std::optional<std::string> effective_login_name() {
  auto user = platform::user_record(::geteuid());
  if (!user) return std::nullopt;
  return std::move(user->name);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path, platform::ReadOptions{.limit = 64 * 1024});
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace qx_host::detail
