#pragma once

#include <expected>
#include <string>

#include "base/io_error.hpp"

namespace qx_host {

// The host's errors are display texts: a context, often a colon, and the cause.
template <class T>
using TextResult = base::Result<T, std::string>;

inline std::unexpected<std::string> text_error(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace qx_host
