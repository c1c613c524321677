#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vtest {

// A network namespace of the test's own (`ip netns add`), with its loopback up; removed when dropped.
// Traffic a test sends inside it never reaches another machine. Needs root.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs `ip -n <name> <args…>`; true when it succeeded (its output goes to the test's log otherwise).
  bool ip(const std::vector<std::string>& args) const;
  // Whether `device` passes packets yet: its operational state is up. The kernel's link-watch work sets that
  // state as it gives the device its transmit queue, up to a second after `ip link set … up` on a busy machine;
  // until then a packet sent through it is dropped without an error.
  bool link_carries(const std::string& device) const;

  // Runs `f` on a thread that has entered the namespace and returns its result. Only that thread's
  // network namespace changes.
  template <class F>
  auto inside(F f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      std::thread([&] {
        enter();
        f();
      }).join();
    } else {
      std::optional<R> result;
      std::thread([&] {
        enter();
        result.emplace(f());
      }).join();
      return std::move(*result);
    }
  }

 private:
  void enter() const;  // aborts the process when the thread cannot enter

  std::string name_;
  bool ok_ = false;
};

}  // namespace vtest
