#include <unistd.h>

#include "platform/elevation.hpp"

namespace platform {

bool process_is_elevated() { return ::geteuid() == 0; }

}  // namespace platform
