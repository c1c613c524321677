#include "runtime/detail/park.hpp"

#include <algorithm>

namespace rt::detail {

void WaitSet::add(std::shared_ptr<ParkedWait> wait) {
  wait->set = this;
  wait->parked = true;
  waits_.push_back(std::move(wait));
}

namespace {
void cancel_timer(ParkedWait& wait) {
  // Gone when the wait already completed or its context was destroyed.
  if (auto timer = wait.timer.lock()) timer->cancel();
}
}  // namespace

bool WaitSet::end(ParkedWait& wait, std::error_code result) {
  if (!wait.parked) return false;
  auto it = std::find_if(waits_.begin(), waits_.end(), [&](const auto& w) { return w.get() == &wait; });
  auto keep = std::move(*it);  // `wait` may be owned only by the set
  waits_.erase(it);
  wait.parked = false;
  wait.result = result;
  cancel_timer(wait);
  return true;
}

bool WaitSet::wake_first() {
  if (waits_.empty()) return false;
  auto wait = std::move(waits_.front());
  waits_.erase(waits_.begin());
  wait->parked = false;
  wait->result = {};
  cancel_timer(*wait);
  return true;
}

void WaitSet::wake_all() {
  auto taken = std::move(waits_);
  waits_.clear();
  for (auto& w : taken) {
    w->parked = false;
    w->result = {};
    cancel_timer(*w);
  }
}

void ParkCanceller::operator()(asio::cancellation_type_t type) {
  using asio::cancellation_type;
  if (!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) return;
  auto owner = owner_.lock();
  auto wait = wait_.lock();
  if (!owner || !wait) return;
  std::lock_guard lock(owner->mutex);
  wait->set->end(*wait, asio::error::operation_aborted);
}

}  // namespace rt::detail
