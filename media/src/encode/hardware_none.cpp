// Built without VA-API support: this machine offers no hardware encoder.
#include "encode/hardware_transform.hpp"

namespace media {

std::vector<std::unique_ptr<TransformCandidate>> hardware_candidates(const EncoderConfig&) { return {}; }

}  // namespace media
