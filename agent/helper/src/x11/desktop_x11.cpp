// The helper on an X display: the indicator and the input are real; the other parts are the null ones until
// this desktop has them.

#include <signal.h>

#include <cstdio>

#include "helper/run_helper.hpp"
#include "main_loop.hpp"
#include "x11/indicator_x11.hpp"
#include "x11/input_xtest.hpp"
#include "x11/x_connection.hpp"

namespace helper {

namespace {
constexpr std::string_view NO_CAPTURE = "이 데스크톱에서는 화면 캡처를 쓸 수 없음";
}

std::expected<void, std::string> run_helper_process(const std::string& pipe) {
  set_display_name("Vantreska");
  if (auto bad = pipe_name_error(pipe)) {
    std::fprintf(stderr, "%s\n", bad->c_str());
    return std::unexpected(*bad);
  }
  ::signal(SIGPIPE, SIG_IGN);
  x11::prepare_xlib();
  auto monitor_rect = std::make_shared<MonitorRectCell>();
  auto desktop = null_desktop({std::string(NO_CAPTURE), x11::start_indicator_thread,
                               [monitor_rect] { return x11::start_x11_input(monitor_rect); }});
  return run_helper_on_this_thread(pipe, std::move(desktop));
}

}  // namespace helper
