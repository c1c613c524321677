#include "attended_host.hpp"

#include "agent/helper_launcher.hpp"
#include "host_loop_support.hpp"
#include "testing/eventually.hpp"

namespace qx_host::test {

AttendedHost::AttendedHost(std::string program) : relay_(stand_in_relay()) {
  shared_ = new_host_shared(Config{relay_->address(), relay_->fingerprint()}, mode::Attended{},
                            std::make_shared<agent::ChildLauncher>(std::move(program)), [] {});
  stand_in_services(*shared_->services);
  loop_.emplace(start_on(runtime_, run_host_loop(shared_, token_, runtime_.handle(), stand_in_loop_options())));
}

AttendedHost::~AttendedHost() {
  token_.cancel();
  (void)loop_->wait_for(30s);
  runtime_.shutdown(0ms);
}

std::string AttendedHost::number(std::chrono::milliseconds wait) {
  std::string shown;
  (void)vtest::eventually(
      [&] {
        const auto st = shared_->ui_snapshot().status;
        if (const auto* w = std::get_if<status::Waiting>(&st)) shown = w->number;
        return !shown.empty();
      },
      wait);
  std::erase(shown, ' ');
  return shown;
}

bool AttendedHost::consent(std::chrono::milliseconds wait) {
  if (!vtest::eventually([&] { return shared_->ui_snapshot().prompt.has_value(); }, wait)) return false;
  shared_->answer_consent(true);
  return true;
}

}  // namespace qx_host::test
