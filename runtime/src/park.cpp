#include "runtime/detail/park.hpp"

#include <algorithm>

namespace rt::detail {

namespace {

// Holds every parked handler of one context and destroys those still parked when the context goes.
class ParkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkService(asio::execution_context& context)
      : asio::execution_context::service(context), list_(std::make_shared<ParkList>()) {}
  ~ParkService() override { destroy_parked(); }

  const std::shared_ptr<ParkList>& list() const { return list_; }

 private:
  void shutdown() override { destroy_parked(); }

  // Destroying a handler unwinds its coroutine, which may end or start other waits; so the handlers are
  // destroyed outside the lock, until none is left.
  void destroy_parked() {
    for (;;) {
      std::vector<std::unique_ptr<ParkedOp>> ops;
      {
        std::lock_guard lock(list_->mutex);
        list_->closed = true;
        for (ParkedWait* w = list_->first; w != nullptr;) {
          ParkedWait* next = w->next;
          ops.push_back(std::move(w->op));
          w->prev = w->next = nullptr;
          w = next;
        }
        list_->first = nullptr;
      }
      if (ops.empty()) return;
      ops.clear();
    }
  }

  std::shared_ptr<ParkList> list_;
};

void unlink(ParkList& list, ParkedWait& wait) {
  if (wait.prev != nullptr) {
    wait.prev->next = wait.next;
  } else if (list.first == &wait) {
    list.first = wait.next;
  }
  if (wait.next != nullptr) wait.next->prev = wait.prev;
  wait.prev = wait.next = nullptr;
}

}  // namespace

void enlist(asio::execution_context& context, ParkedWait& wait, std::unique_ptr<ParkedOp> op) {
  auto list = asio::use_service<ParkService>(context).list();
  {
    std::lock_guard lock(list->mutex);
    wait.op = std::move(op);
    wait.next = list->first;
    if (list->first != nullptr) list->first->prev = &wait;
    list->first = &wait;
  }
  wait.list = std::move(list);
}

void complete(ParkedWait& wait, std::error_code ec) {
  if (!wait.list) return;
  std::unique_ptr<ParkedOp> op;
  {
    std::lock_guard lock(wait.list->mutex);
    // Gone when the context destroyed it already.
    if (!wait.op) return;
    op = std::move(wait.op);
    unlink(*wait.list, wait);
  }
  op->post(ec);
}

void WaitSet::add(std::shared_ptr<ParkedWait> wait) {
  wait->set = this;
  wait->parked = true;
  waits_.push_back(std::move(wait));
}

bool WaitSet::end(ParkedWait& wait, std::error_code result) {
  if (!wait.parked) return false;
  auto it = std::find_if(waits_.begin(), waits_.end(), [&](const auto& w) { return w.get() == &wait; });
  auto keep = std::move(*it);  // `wait` may be owned only by the set
  waits_.erase(it);
  wait.parked = false;
  complete(wait, result);
  return true;
}

bool WaitSet::wake_first() {
  if (waits_.empty()) return false;
  auto wait = std::move(waits_.front());
  waits_.erase(waits_.begin());
  wait->parked = false;
  complete(*wait, {});
  return true;
}

void WaitSet::wake_all() {
  auto taken = std::move(waits_);
  waits_.clear();
  for (auto& w : taken) {
    w->parked = false;
    complete(*w, {});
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
