#include "runtime/detail/park.hpp"

#include <algorithm>

namespace rt::detail {

void WaitSet::add(std::shared_ptr<ParkedWait> wait) {
  wait->set = this;
  wait->parked = true;
  waits_.push_back(std::move(wait));
}

bool WaitSet::remove(ParkedWait& wait, std::error_code result) {
  if (!wait.parked) return false;
  auto it = std::find_if(waits_.begin(), waits_.end(), [&](const auto& w) { return w.get() == &wait; });
  if (it != waits_.end()) waits_.erase(it);
  wait.parked = false;
  wait.result = result;
  return true;
}

std::shared_ptr<ParkedWait> WaitSet::take_first() {
  if (waits_.empty()) return nullptr;
  auto wait = std::move(waits_.front());
  waits_.erase(waits_.begin());
  wait->parked = false;
  wait->result = {};
  return wait;
}

std::vector<std::shared_ptr<ParkedWait>> WaitSet::take_all() {
  auto taken = std::move(waits_);
  waits_.clear();
  for (auto& w : taken) {
    w->parked = false;
    w->result = {};
  }
  return taken;
}

void complete(const std::shared_ptr<ParkedWait>& wait) {
  if (!wait) return;
  // The timer is gone when its wait already completed or its context was destroyed.
  if (auto timer = wait->timer.lock()) timer->cancel();
}

void complete(const std::vector<std::shared_ptr<ParkedWait>>& waits) {
  for (const auto& w : waits) complete(w);
}

void ParkCanceller::operator()(asio::cancellation_type_t type) {
  using asio::cancellation_type;
  if (!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) return;
  auto owner = owner_.lock();
  auto wait = wait_.lock();
  if (!owner || !wait) return;
  {
    std::lock_guard lock(owner->mutex);
    if (!wait->set->remove(*wait, asio::error::operation_aborted)) return;
  }
  complete(wait);
}

}  // namespace rt::detail
