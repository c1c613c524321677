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

// What is left to read of the open `fd` (which stays open), or the errno of the read that failed; more than
// `limit` bytes fail with EFBIG.
[[nodiscard]] std::expected<std::string, int> read_fd(int fd, std::size_t limit = SIZE_MAX);

// The whole file, or the errno of the step that failed (a folder fails with EISDIR).
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                              ReadOptions options = {});

}  // namespace platform
