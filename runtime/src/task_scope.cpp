#include "runtime/task_scope.hpp"

#include <asio/post.hpp>
#include <utility>
#include <vector>

namespace rt {

struct TaskScope::State : detail::Parking {
  // Guarded by `mutex`.
  std::map<std::uint64_t, Entry> tasks;
  std::uint64_t next_id = 0;
  bool cancelled = false;
  detail::WaitSet joiners;
  CancellationToken token;

  static bool is_empty(State& s) { return s.tasks.empty(); }
};

TaskScope::TaskScope() : state_(std::make_shared<State>()) {}

TaskScope::~TaskScope() { cancel(); }

void TaskHandle::State::finish() {
  std::lock_guard lock(mutex);
  finished = true;
  joiners.wake_all();
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

asio::awaitable<void> TaskHandle::wait_finished(std::shared_ptr<State> state) {
  if (!state) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await detail::async_park(asio::use_awaitable, state, &State::joiners, ex, &State::is_finished);
}

std::shared_ptr<TaskScope::Member> TaskScope::join_scope(Entry entry, std::shared_ptr<TaskHandle::State> end) const {
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return nullptr;
    id = state_->next_id++;
    state_->tasks.emplace(id, std::move(entry));
  }
  return std::make_shared<Member>(state_, id, std::move(end));
}

void TaskScope::Member::leave(bool wake) {
  Entry gone;  // released outside the lock
  {
    std::lock_guard lock(state->mutex);
    auto it = state->tasks.find(id);
    if (it != state->tasks.end()) {
      gone = std::move(it->second);
      state->tasks.erase(it);
      // Only a task that really ended wakes joiners: an unrun completion is destroyed with its context.
      if (wake && state->tasks.empty()) state->joiners.wake_all();
    }
  }
  // A handle says finished either way: a completion destroyed unrun took the task's frame with it.
  if (end) std::exchange(end, nullptr)->finish();
}

void TaskScope::TaskEnd::operator()(std::exception_ptr error) const {
  detail::check_task_end(error);
  member->leave(true);
}

void TaskScope::cancel() const {
  std::vector<Entry> running;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    for (const auto& [id, entry] : state_->tasks) running.push_back(entry);
  }
  state_->token.cancel();
  for (const auto& entry : running) {
    if (entry.token) entry.token->cancel();
    if (entry.abort) detail::post_abort(entry.abort);
  }
}

bool TaskScope::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::size_t TaskScope::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

const CancellationToken& TaskScope::token() const { return state_->token; }

asio::awaitable<void> TaskScope::wait_empty(std::shared_ptr<State> state) {
  auto ex = co_await asio::this_coro::executor;
  co_await detail::async_park(asio::use_awaitable, state, &State::joiners, ex, &State::is_empty);
}

}  // namespace rt
