#pragma once

// The service's log file: every record of level info or more severe goes to `agent.log` in the data
// folder (UTF-8 with a byte-order mark, CR LF line ends), rotated to `agent.log.old` at 1 MiB, plus a
// terminate hook that writes the failure into the same file. Only service mode installs it; without it
// log records go nowhere. No failure of the logger ever reaches the code that logged.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/log.hpp"

namespace agent {

inline constexpr std::string_view LOG_FILE_NAME = "agent.log";
inline constexpr std::string_view OLD_LOG_SUFFIX = ".old";
inline constexpr std::uint64_t LOG_ROTATE_LIMIT = 1048576;
inline constexpr std::string_view LOG_FILE_TARGET = "pelloquarden_agent::logfile";
inline constexpr std::string_view PANIC_TEXT = "패닉: {}";

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime local_time_now();

// "YYYY-MM-DD HH:MM:SS.mmm LEVEL message", the level padded to 5. CR, LF and the other control
// characters of the message are written escaped, so that no record can forge another line.
std::string format_log_line(const LocalTime& time, base::log::Level level, std::string_view message);

// An open log file and its length.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  ~LogFile();

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  // Appends all of `bytes`; on failure the file is closed.
  [[nodiscard]] bool write(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens for appending (created 0600, never through a link); an empty file gets the byte-order mark.
[[nodiscard]] base::Result<LogFile> open_log_file(const std::filesystem::path& path);

class FileLogger {
 public:
  FileLogger(std::optional<std::filesystem::path> path, LogFile file, bool echo,
             std::uint64_t limit = LOG_ROTATE_LIMIT);

  static bool enabled(base::log::Level level) { return level <= base::log::Level::Info; }
  void log(const base::log::Record& record);
  void flush() {}
  // Rotates when the file has reached the limit, reopens a closed file, and appends the line and CR LF.
  void write_log_line(std::string_view line);

 private:
  const std::optional<std::filesystem::path> path_;
  const bool echo_;
  const std::uint64_t limit_;
  std::mutex mutex_;
  LogFile file_;  // guarded by mutex_
};

// Creates `dir`, opens its agent.log and registers the logger for the whole process — even when the
// folder or the file failed, so records are then dropped (or only echoed). Only the first registration
// of the process takes effect: it sets the maximum level to info and installs the terminate hook once.
[[nodiscard]] base::Result<void> install_file_logger(const std::filesystem::path& dir, bool echo);

// Logs "패닉: <description>" at error when logging is on. Task boundaries that catch an escaped
// exception call it before they end the task.
void log_panic(std::string_view description);
// The terminate handler installed with the logger: log_panic with the active exception's text, then the
// handler that was there before.
[[noreturn]] void log_panic_hook();

}  // namespace agent
