#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace accounts::testing {

// A fresh 0700 folder from mkdtemp, removed with everything in it at the end.
class PrivateDir {
 public:
  PrivateDir();
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file() const { return path_ / "accounts.json"; }

 private:
  std::filesystem::path path_;
};

// Writes `text` as the whole file, mode 0600.
void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);
// Sets the file's last-write time, so tests never wait for the clock to move.
void set_mtime(const std::filesystem::path& path, long seconds, long nanoseconds);

struct ProcessOutput {
  int exit_code = -1;
  std::string out;
};
// Runs Debian's Python (which sees the python3-* packages) with `script` and `args` in sys.argv[1:].
ProcessOutput run_python(std::string_view script, const std::vector<std::string>& args);

}  // namespace accounts::testing
