#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <memory>

#include "console_scan.hpp"
#include "platform/console_user.hpp"

namespace platform {

namespace {

struct Freed {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, Freed>;

std::string text_of(const CString& s) { return s ? std::string(s.get()) : std::string(); }

class LogindLocator final : public ConsoleLocator {
 public:
  explicit LogindLocator(std::string fallback_display)
      : fallback_display_(std::move(fallback_display)), x_(x_display_locator(fallback_display_)) {}

  std::optional<ConsoleSession> active_session() override {
    // Without logind the X display is all there is to go by.
    if (sd_booted() <= 0) return x_->active_session();
    char* raw_session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &raw_session, &uid) < 0 || !raw_session) return std::nullopt;
    const CString session(raw_session);
    char* raw_class = nullptr;
    char* raw_display = nullptr;
    sd_session_get_class(session.get(), &raw_class);
    sd_session_get_display(session.get(), &raw_display);
    const CString session_class(raw_class);
    const CString display(raw_display);
    const SeatSession seat{uid, text_of(session_class), text_of(display), session.get()};
    const auto shown = seat.display.empty() ? fallback_display_ : seat.display;
    const auto x_view = x_display_locator(shown)->active_session();
    return console_from_seat(seat, fallback_display_, x_view);
  }

 private:
  std::string fallback_display_;
  std::shared_ptr<ConsoleLocator> x_;
};

}  // namespace

std::shared_ptr<ConsoleLocator> console_locator(std::string fallback_display) {
  return std::make_shared<LogindLocator>(std::move(fallback_display));
}

}  // namespace platform
