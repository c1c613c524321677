#include "media/codec_runtime.hpp"

#include <dlfcn.h>

#include "encode/x264_api.hpp"

namespace media {
namespace {

// The open function carries the library's build number in its name, so a library of another build,
// whose structures differ, is absent rather than misused.
constexpr const char* ENCODER_OPEN = "x264_encoder_open_164";

template <class F>
bool take(void* lib, const char* name, F& slot) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  slot = reinterpret_cast<F>(sym);
  return true;
}

std::unique_ptr<X264Api> load(const std::string& library) {
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  auto api = std::make_unique<X264Api>();
  const bool complete =
      take(lib, "x264_param_default_preset", api->param_default_preset) &&
      take(lib, "x264_param_apply_profile", api->param_apply_profile) && take(lib, ENCODER_OPEN, api->encoder_open) &&
      take(lib, "x264_encoder_headers", api->encoder_headers) &&
      take(lib, "x264_encoder_encode", api->encoder_encode) &&
      take(lib, "x264_encoder_reconfig", api->encoder_reconfig) &&
      take(lib, "x264_encoder_parameters", api->encoder_parameters) &&
      take(lib, "x264_encoder_close", api->encoder_close) && take(lib, "x264_picture_init", api->picture_init);
  // The library stays loaded for the life of the process either way: an incomplete one is only unused.
  if (!complete) return nullptr;
  return api;
}

}  // namespace

CodecRuntime::CodecRuntime(std::string software_library) : library_(std::move(software_library)) {}
CodecRuntime::~CodecRuntime() = default;

const X264Api* CodecRuntime::software() const {
  std::call_once(once_, [this] {
    attempts_.fetch_add(1);
    api_ = load(library_);
  });
  return api_.get();
}

const CodecRuntime& CodecRuntime::process() {
  // Never destroyed: a capture thread left running past its stop wait may still close its encoder while the
  // process exits, and the library stays loaded for the process's life anyway.
  static const CodecRuntime* const runtime = new CodecRuntime();
  return *runtime;
}

MediaResult<MfSession> start_media_foundation(const CodecRuntime& runtime) {
  if (!runtime.available()) return media_fail(MediaError::no_media_foundation());
  return MfSession{};
}

}  // namespace media
