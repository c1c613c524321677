#include <fmt/format.h>

#include "helper/run_helper.hpp"
#include "helper_texts.hpp"

namespace helper {

std::optional<std::string> pipe_name_error(std::string_view name) {
  constexpr std::string_view prefix = "PelloquardenHelper-";
  const auto slash = name.rfind('/');
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const bool hex = base.size() == prefix.size() + 32 && base.starts_with(prefix) &&
                   base.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
  if (!name.starts_with('/') || !hex) return fmt::format(fmt::runtime(PIPE_NAME_INVALID), name);
  return std::nullopt;
}

}  // namespace helper
