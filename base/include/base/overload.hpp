#pragma once

// One callable per alternative, for routing a variant with std::visit:
//
//   std::visit(base::Overload{[](const A& a) { ... }, [](const B& b) { ... }}, v);
//
// Give every alternative its own lambda and no catch-all, so that a new alternative fails to compile
// until it is routed.

#include <variant>

namespace base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The std::variant a message type derives from, so std::visit takes the message itself.
template <class... T>
std::variant<T...>& as_variant(std::variant<T...>& v) {
  return v;
}
template <class... T>
const std::variant<T...>& as_variant(const std::variant<T...>& v) {
  return v;
}

}  // namespace base
