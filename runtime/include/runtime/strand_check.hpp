#pragma once

// Strand ownership checked in code. An object that belongs to one strand asserts, at the top of each member
// that touches its state, that the calling thread runs that strand:
//   RT_ASSERT_ON_STRAND(socket.get_executor());
// The check is on in debug builds (NDEBUG not set, as in the sanitizer build) and in the ThreadSanitizer build
// (RT_STRAND_CHECKS), and ends the process with the place that broke the rule; in other builds it compiles to
// nothing.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <typeinfo>

namespace rt {

namespace detail {
// Asio's own target() casts without looking at the type.
template <class Executor>
const Executor* target_of(const asio::any_io_executor& executor) {
  return executor.target_type() == typeid(Executor) ? executor.target<Executor>() : nullptr;
}
}  // namespace detail

// True when the calling thread runs `executor`'s strand. A plain io_context executor is one strand only
// while one thread runs it, and may be used between runs by the thread that runs it; that, an empty executor
// and executors of another kind cannot tell and count as true.
inline bool runs_on(const asio::any_io_executor& executor) {
  if (!executor) return true;
  if (const auto* s = detail::target_of<asio::strand<asio::any_io_executor>>(executor)) {
    return s->running_in_this_thread();
  }
  if (const auto* s = detail::target_of<asio::strand<asio::io_context::executor_type>>(executor)) {
    return s->running_in_this_thread();
  }
  return true;
}

namespace detail {
// Logs "<file>:<line>: used off its strand" and ends the process.
[[noreturn]] void off_strand(const char* file, int line);
}  // namespace detail

}  // namespace rt

#if !defined(NDEBUG) && !defined(RT_STRAND_CHECKS)
#define RT_STRAND_CHECKS
#endif

#ifndef RT_STRAND_CHECKS
#define RT_ASSERT_ON_STRAND(executor) static_cast<void>(0)
#else
#define RT_ASSERT_ON_STRAND(executor) \
  (::rt::runs_on(executor) ? static_cast<void>(0) : ::rt::detail::off_strand(__FILE__, __LINE__))
#endif
