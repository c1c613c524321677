#include <X11/Xauth.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "agent/sas.hpp"
#include "sas/sas_send.hpp"

namespace agent::sas {

namespace {

constexpr unsigned short FAMILY_LOCAL = 256;
constexpr unsigned short FAMILY_WILD = 65535;
constexpr std::string_view COOKIE = "MIT-MAGIC-COOKIE-1";

struct Cookie {
  std::string name;
  std::string data;
};

// The cookie for display `number` in the user's authority file; the agent's environment is not touched. The
// file is the user's: a link or anything but a plain file is not read.
std::optional<Cookie> find_cookie(const std::string& file, std::uint32_t number) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd, "rb"), std::fclose);
  if (!f) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string wanted = std::to_string(number);
  while (Xauth* entry = XauReadAuth(f.get())) {
    std::unique_ptr<Xauth, void (*)(Xauth*)> held(entry, XauDisposeAuth);
    const bool family = entry->family == FAMILY_LOCAL || entry->family == FAMILY_WILD;
    const std::string_view num(entry->number, entry->number_length);
    const std::string_view name(entry->name, entry->name_length);
    if (family && num == wanted && name == COOKIE) {
      return Cookie{std::string(name), std::string(entry->data, entry->data_length)};
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<void> send_chord(const platform::ConsoleSession& session) {
  std::optional<Cookie> cookie;
  const auto number = platform::display_number(session.display);
  if (session.xauthority && number) cookie = find_cookie(*session.xauthority, *number);
  int screen_number = 0;
  xcb_connection_t* c = nullptr;
  if (cookie) {
    xcb_auth_info_t auth{static_cast<int>(cookie->name.size()), cookie->name.data(),
                         static_cast<int>(cookie->data.size()), cookie->data.data()};
    c = xcb_connect_to_display_with_auth_info(session.display.c_str(), &auth, &screen_number);
  } else {
    c = xcb_connect(session.display.c_str(), &screen_number);
  }
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(c, xcb_disconnect);
  if (!c || xcb_connection_has_error(c)) {
    return base::io_fail(base::IoKind::NotConnected, fmt::format(fmt::runtime(SAS_NO_DISPLAY), session.display));
  }
  const auto* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) return base::io_fail(base::IoKind::Unsupported, std::string(SAS_NO_XTEST));
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  const xcb_window_t root = roots.rem > 0 ? roots.data->root : XCB_NONE;

  bool delivered = true;
  auto fake = [&](std::uint8_t type, std::uint8_t code) {
    auto cookie_ = xcb_test_fake_input_checked(c, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie_)) {
      std::free(error);
      delivered = false;
    }
  };
  for (auto code : SAS_CHORD) fake(XCB_KEY_PRESS, code);
  for (auto it = std::rbegin(SAS_CHORD); it != std::rend(SAS_CHORD); ++it) fake(XCB_KEY_RELEASE, *it);
  if (!delivered || xcb_connection_has_error(c)) {
    return base::io_fail(base::IoKind::BrokenPipe, std::string(SAS_NOT_DELIVERED));
  }
  return {};
}

}  // namespace agent::sas
