#pragma once

#include <sys/types.h>

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vtest {

// A fresh 0700 folder from mkdtemp, removed with everything in it at the end (after giving it back its
// owner's rights, which a test may have taken away to make writes fail).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vantreska-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The process's umask for one scope, the one before given back at its end: a program may be started under any.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `bytes` as the whole file with `mode` (not through the product's atomic write, so tests can set
// up what the product must cope with).
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
// Sets the file's last-write time, so tests never wait for the clock to move.
void set_mtime(const std::filesystem::path& path, long seconds, long nanoseconds);

// What lstat tells of a path itself (never of what a link points at); all zero when nothing is there.
struct FileOwner {
  bool dir = false;
  unsigned mode = 0;  // the permission bits
  unsigned uid = 0;
  unsigned gid = 0;
  bool operator==(const FileOwner&) const = default;
};
FileOwner file_owner(const std::filesystem::path& path);
// For test failures: "folder 0755 0:0".
void PrintTo(const FileOwner& owner, std::ostream* out);

}  // namespace vtest
