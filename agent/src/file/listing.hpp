#pragma once

// Folder listings: what one List request yields, and the order viewers see.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "file_error.hpp"
#include "proto/agent_msg.hpp"

namespace agent {

inline constexpr std::size_t MAX_CONCURRENT_LISTINGS = 2;
inline constexpr std::size_t MAX_LISTING_ENTRIES = 10000;

struct ListingResult {
  std::vector<proto::DirEntry> entries;
  bool truncated = false;
};

// The listing of one folder, or the roots for an empty path. Blocking.
FileResult<ListingResult> list_directory(const std::string& path);
using ListFunction = std::function<FileResult<ListingResult>(const std::string& path)>;

// The one root there is: "/" as a folder, when it can be read.
std::vector<proto::DirEntry> list_drive_roots();

// Folders first, then the full Unicode lower-case forms compared as UTF-8 bytes.
bool dir_entry_order(const proto::DirEntry& a, const proto::DirEntry& b);
// The whole name with the full lower-case mapping, final sigma included.
std::string lower_case_key(std::string_view name);

// Sorts stably by dir_entry_order, so equal keys keep the order they came in.
void sort_listing(std::vector<proto::DirEntry>& entries);

// Whether one more readable entry may join a listing that holds `collected`; false makes it truncated.
constexpr bool listing_has_room(std::size_t collected) { return collected < MAX_LISTING_ENTRIES; }

// Seconds since 1970 as a listing shows them: times before 1970 are 0.
constexpr std::int64_t listing_time(std::int64_t seconds) { return seconds < 0 ? 0 : seconds; }

}  // namespace agent
