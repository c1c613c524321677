#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt::detail {

// void results are carried as std::monostate so that every outcome has a value type.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wraps a task so that its spawned form never needs a default-constructed result (co_spawn makes one
// up for the exception path).
template <class T>
asio::awaitable<std::optional<ValueOf<T>>> boxed(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    auto value = co_await std::move(task);
    co_return std::optional<T>(std::in_place, std::move(value));
  }
}

}  // namespace rt::detail
