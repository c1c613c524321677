#pragma once

#include <string_view>

namespace rt::detail {

// Names the calling thread; Linux keeps at most 15 bytes, so a longer name is cut.
void set_thread_name(std::string_view name);

// Logs a programming failure at error level, repeats it on stderr (no sink may be installed), and
// ends the process.
[[noreturn]] void fatal(std::string_view what);

}  // namespace rt::detail
