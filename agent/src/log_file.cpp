#include "agent/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "base/utf8.hpp"

namespace agent {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::mutex g_install_mutex;
std::shared_ptr<FileLogger> g_logger;         // guarded by g_install_mutex; kept for the process's life
std::terminate_handler g_previous_terminate;  // set once, before the hook can run

std::string_view padded_level(base::log::Level level) {
  switch (level) {
    case base::log::Level::Error: return "ERROR";
    case base::log::Level::Warn: return "WARN ";
    default: return "INFO ";
  }
}

void append_escaped(std::string& out, std::string_view message) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t start = pos;
    const auto c = base::utf8_next(message, pos);
    if (!c) {
      out += "\xEF\xBF\xBD";
    } else if (*c == U'\r') {
      out += "\\r";
    } else if (*c == U'\n') {
      out += "\\n";
    } else if (*c == U'\t') {
      out += "\\t";
    } else if (base::is_control(*c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
    } else {
      out.append(message.substr(start, pos - start));
    }
  }
}

base::Result<void> create_dir_all(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // A folder the program makes holds its records: only its owner may enter it.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(base::IoError::from_errno(errno));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(base::IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::IoError::from_errno(ENOTDIR));
  return {};
}

}  // namespace

LocalTime local_time_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000)};
}

std::string format_log_line(const LocalTime& t, base::log::Level level, std::string_view message) {
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {} ", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second, t.millisecond, padded_level(level));
  append_escaped(line, message);
  return line;
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LogFile::~LogFile() { close(); }

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close();
      return false;
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

base::Result<LogFile> open_log_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(base::IoError::from_errno(err));
  }
  LogFile file(fd, static_cast<std::uint64_t>(st.st_size));
  if (file.size() == 0 && !file.write(BOM)) return std::unexpected(base::IoError::from_errno(errno));
  return file;
}

FileLogger::FileLogger(std::optional<std::filesystem::path> path, LogFile file, bool echo, std::uint64_t limit)
    : path_(std::move(path)), echo_(echo), limit_(limit), file_(std::move(file)) {}

void FileLogger::log(const base::log::Record& record) {
  if (!enabled(record.level)) return;
  write_log_line(format_log_line(local_time_now(), record.level, record.message));
}

void FileLogger::write_log_line(std::string_view line) {
  if (echo_) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  if (!path_) return;
  std::lock_guard lock(mutex_);
  if (file_.size() >= limit_) {
    file_.close();
    const auto old = path_->string() + std::string(OLD_LOG_SUFFIX);
    // Failures are ignored: the current file then keeps growing and the next line tries again.
    (void)::unlink(old.c_str());
    (void)::rename(path_->c_str(), old.c_str());
  }
  if (!file_.is_open()) {
    auto reopened = open_log_file(*path_);
    if (!reopened) return;
    file_ = std::move(*reopened);
  }
  std::string bytes(line);
  bytes += "\r\n";
  // A failed write closes the file and loses this line; the next line reopens it.
  (void)file_.write(bytes);
}

base::Result<void> install_file_logger(const std::filesystem::path& dir, bool echo) {
  base::Result<void> result;
  std::optional<std::filesystem::path> path;
  LogFile file;
  if (auto made = create_dir_all(dir); !made) {
    result = std::unexpected(made.error());
  } else if (auto opened = open_log_file(dir / LOG_FILE_NAME); !opened) {
    result = std::unexpected(opened.error());
  } else {
    path = dir / LOG_FILE_NAME;
    file = std::move(*opened);
  }

  std::lock_guard lock(g_install_mutex);
  if (g_logger) return result;  // the first logger of the process stays
  g_logger = std::make_shared<FileLogger>(std::move(path), std::move(file), echo);
  base::log::set_sink([logger = g_logger](const base::log::Record& r) { logger->log(r); });
  base::log::set_max_level(base::log::Level::Info);
  g_previous_terminate = std::set_terminate(log_panic_hook);
  return result;
}

void log_panic(std::string_view description) { base::log::error(LOG_FILE_TARGET, PANIC_TEXT, description); }

void log_panic_hook() {
  std::string what = "terminate called without an active exception";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  log_panic(what);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace agent
