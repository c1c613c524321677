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

}  // namespace base
