#pragma once

// A strand for work that comes as many short steps in a row, such as one connection's coroutines.
//
// A strand that has run what was ready, and finds that more came meanwhile, schedules itself again. A
// plain strand schedules that as new work, which wakes another worker thread each time (a futex or an
// epoll_ctl, costly system calls on a virtual machine) and moves the strand over to it. This one
// schedules it as a continuation, so the thread that ran the strand runs it again once it is free. Work
// that other threads hand to the strand, and every other strand, still wakes a worker as before.

#include <asio/any_io_executor.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>

namespace rt {

inline asio::strand<asio::any_io_executor> make_continuing_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
}

}  // namespace rt
