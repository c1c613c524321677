#include "runtime/task_scope.hpp"

#include <asio/post.hpp>
#include <vector>

namespace rt {

struct TaskScope::State : detail::Parking {
  // Guarded by `mutex`.
  std::map<std::uint64_t, std::shared_ptr<detail::AbortState>> tasks;
  std::uint64_t next_id = 0;
  bool cancelled = false;
  detail::WaitSet joiners;
  CancellationToken token;

  static bool is_empty(State& s) { return s.tasks.empty(); }
};

TaskScope::TaskScope() : state_(std::make_shared<State>()) {}

TaskScope::~TaskScope() { cancel(); }

std::optional<std::uint64_t> TaskScope::add(std::shared_ptr<detail::AbortState> abort) const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return std::nullopt;
  const auto id = state_->next_id++;
  state_->tasks.emplace(id, std::move(abort));
  return id;
}

void TaskScope::Member::leave(bool wake) {
  std::shared_ptr<detail::AbortState> gone;  // released outside the lock
  std::lock_guard lock(state->mutex);
  auto it = state->tasks.find(id);
  if (it == state->tasks.end()) return;
  gone = std::move(it->second);
  state->tasks.erase(it);
  // Only a task that really ended wakes joiners: an unrun completion is destroyed with its context.
  if (wake && state->tasks.empty()) state->joiners.wake_all();
}

void TaskScope::TaskEnd::operator()(std::exception_ptr error) const {
  detail::check_task_end(error);
  member->leave(true);
}

void TaskScope::cancel() const {
  std::vector<std::shared_ptr<detail::AbortState>> running;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    for (const auto& [id, abort] : state_->tasks) running.push_back(abort);
  }
  state_->token.cancel();
  for (const auto& abort : running) detail::post_abort(abort);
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
