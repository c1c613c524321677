#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;  // module path, e.g. "pelloquarden_agent::server"
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// One process-wide sink; records are dropped while none is installed.
void set_sink(Sink sink);
void clear_sink();
void set_max_level(Level level);  // default Info
Level max_level();
// True when a record at this level would reach a sink.
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Installs a sink for the lifetime of the object and restores the previous state after; for tests.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const;
  bool contains(std::string_view needle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Level previous_max_;
};

}  // namespace base::log
