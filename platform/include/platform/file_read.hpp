#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

struct ReadOptions {
  bool follow_links = true;
  std::size_t limit = SIZE_MAX;  // a longer file fails with EFBIG
};

// The whole file, or the errno of the step that failed (a folder fails with EISDIR).
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                              ReadOptions options = {});

}  // namespace platform
