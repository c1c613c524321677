#pragma once

// The codec libraries, loaded by soname when first needed. A missing library or entry point is a
// reported condition (`NoMediaFoundation`), never a failed start, and a failed load is not retried.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "media/media_error.hpp"

namespace media {

struct X264Api;

inline constexpr std::string_view SOFTWARE_CODEC_LIBRARY = "libx264.so.164";

class CodecRuntime {
 public:
  // `software_library` is a soname looked up the dynamic loader's usual way, never a path from outside.
  explicit CodecRuntime(std::string software_library = std::string(SOFTWARE_CODEC_LIBRARY));
  ~CodecRuntime();
  CodecRuntime(const CodecRuntime&) = delete;
  CodecRuntime& operator=(const CodecRuntime&) = delete;

  // The complete entry-point table, or null when it is absent. Loads on the first call from any thread;
  // the others wait for it.
  const X264Api* software() const;
  bool available() const { return software() != nullptr; }
  // How many times loading ran (once at most).
  int load_attempts() const { return attempts_.load(); }

  // The one runtime of the process.
  static const CodecRuntime& process();

 private:
  std::string library_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<X264Api> api_;
  mutable std::atomic<int> attempts_{0};
};

// Proof that the codec runtime is usable on this thread; nothing to undo on Linux.
struct MfSession {};

[[nodiscard]] MediaResult<MfSession> start_media_foundation(const CodecRuntime& runtime = CodecRuntime::process());

}  // namespace media
