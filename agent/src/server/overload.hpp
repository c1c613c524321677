#pragma once

// Dispatch on a decoded message or a reason with std::visit over one lambda per alternative, so that a new
// alternative fails to compile until it is handled:
//   std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, as_variant(msg));

#include <variant>

namespace agent {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The std::variant a message type derives from.
template <class... T>
std::variant<T...>& as_variant(std::variant<T...>& v) {
  return v;
}
template <class... T>
const std::variant<T...>& as_variant(const std::variant<T...>& v) {
  return v;
}

}  // namespace agent
