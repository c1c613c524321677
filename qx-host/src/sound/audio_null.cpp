// A host without a sound system: every device is missing, so a voice session ends with its
// no-device text.

#include "sound/audio_device.hpp"

namespace qx_host::sound {

namespace {

constexpr const char* NO_DEVICE = "no audio device";

class NullBackend final : public AudioBackend {
 public:
  TextResult<std::unique_ptr<CaptureDevice>> open_capture(bool) override { return text_error(NO_DEVICE); }
  TextResult<std::unique_ptr<RenderDevice>> open_render() override { return text_error(NO_DEVICE); }
};

}  // namespace

std::shared_ptr<AudioBackend> null_audio_backend() { return std::make_shared<NullBackend>(); }

}  // namespace qx_host::sound
