#include "runtime/cancellation.hpp"

#include <algorithm>

namespace rt {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

void CancellationToken::cancel() const { cancel_tree(state_); }

void CancellationToken::cancel_tree(std::shared_ptr<State> root) {
  // Iterative, so that a deep chain of children cannot exhaust the stack.
  std::vector<std::shared_ptr<State>> pending{std::move(root)};
  while (!pending.empty()) {
    auto state = std::move(pending.back());
    pending.pop_back();
    std::lock_guard lock(state->mutex);
    if (state->cancelled.exchange(true)) continue;
    state->waits.wake_all();
    for (auto& weak : state->children) {
      if (auto child = weak.lock()) pending.push_back(std::move(child));
    }
    state->children.clear();
  }
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    child->cancelled = true;
  } else {
    auto& kids = state_->children;
    std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
    kids.push_back(child);
  }
  return CancellationToken(std::move(child));
}

DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

DropGuard& DropGuard::operator=(DropGuard&& other) noexcept {
  if (this != &other) {
    if (armed_) token_.cancel();
    token_ = other.token_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

DropGuard::~DropGuard() {
  if (armed_) token_.cancel();
}

CancellationToken DropGuard::disarm() {
  armed_ = false;
  return token_;
}

}  // namespace rt
