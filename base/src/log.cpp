#include "base/log.hpp"

#include <atomic>
#include <mutex>

namespace base::log {

namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;  // guarded by g_mutex; the copy taken under the lock keeps it alive while writing
std::atomic<bool> g_has_sink{false};
std::atomic<int> g_max{static_cast<int>(Level::Info)};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::make_shared<Sink>(std::move(sink));
  g_has_sink = true;
}

void clear_sink() {
  std::lock_guard lock(g_mutex);
  g_sink.reset();
  g_has_sink = false;
}

void set_max_level(Level level) { g_max = static_cast<int>(level); }
Level max_level() { return static_cast<Level>(g_max.load()); }

bool enabled(Level level) { return g_has_sink.load(std::memory_order_relaxed) && static_cast<int>(level) <= g_max; }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink && *sink) (*sink)(Record{level, target, message});
}

struct ScopedCapture::State {
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

ScopedCapture::ScopedCapture(Level max) : state_(std::make_shared<State>()), previous_max_(max_level()) {
  set_max_level(max);
  set_sink([state = state_](const Record& r) {
    std::lock_guard lock(state->mutex);
    state->lines.push_back(Line{r.level, std::string(r.target), std::string(r.message)});
  });
}

ScopedCapture::~ScopedCapture() {
  clear_sink();
  set_max_level(previous_max_);
}

std::vector<ScopedCapture::Line> ScopedCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool ScopedCapture::contains(std::string_view needle) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& l : state_->lines) {
    if (l.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace base::log
