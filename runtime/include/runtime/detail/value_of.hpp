#pragma once

#include <type_traits>
#include <variant>

namespace rt::detail {

// void results are carried as std::monostate so that every outcome has a value type.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace rt::detail
