#pragma once

// Helpers of the File channel tests: folders on tmpfs, message matchers and digests.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file/sha256.hpp"
#include "proto/agent_msg.hpp"
#include "testing/temp_dir.hpp"

namespace agent::testing {

// Real files on tmpfs.
inline constexpr std::string_view kShmPrefix = "/dev/shm/agent-files";

inline Digest sha_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hash.finish();
}

inline proto::Bytes bytes_of(std::string_view text) { return proto::Bytes(text.begin(), text.end()); }

// The partial files in `dir`, by name.
inline std::vector<std::string> partial_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    const auto name = item.path().filename().string();
    if (name.ends_with(".pelloquarden-part")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The counter in "<name>.<pid>-<n>.pelloquarden-part".
inline int partial_counter_of(std::string_view name) {
  const auto end = name.rfind(".pelloquarden-part");
  const auto dash = name.rfind('-', end);
  return std::stoi(std::string(name.substr(dash + 1, end - dash - 1)));
}

inline proto::FileMsg error_msg(std::uint32_t id, proto::FileErrorCode code, std::string_view text) {
  return proto::file::Error{id, code, std::string(text)};
}

}  // namespace agent::testing
