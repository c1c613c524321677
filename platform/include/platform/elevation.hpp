#pragma once

namespace platform {

// True when the process runs with administrator rights: its effective user is root.
bool process_is_elevated();

}  // namespace platform
