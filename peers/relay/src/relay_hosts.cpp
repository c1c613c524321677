#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/random.hpp"
#include "qx_link/link.hpp"
#include "relay_impl.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"

namespace peers {

using namespace relay_detail;

std::string Relay::Impl::fresh_number() const {
  for (;;) {
    auto number = fmt::format("{:09}", base::random_u64() % 1'000'000'000);
    if (!hosts.contains(number)) return number;
  }
}

std::string Relay::Impl::fresh_setup_code() const {
  for (;;) {
    std::string code;
    while (code.size() < SETUP_CODE_LENGTH) {
      // Rejection sampling keeps every character equally likely.
      std::uint8_t b = 0;
      base::random_bytes(std::span(&b, 1));
      if (b < 256 / SETUP_CODE_ALPHABET.size() * SETUP_CODE_ALPHABET.size())
        code += SETUP_CODE_ALPHABET[b % SETUP_CODE_ALPHABET.size()];
    }
    if (!setup_codes.contains(code)) return code;
  }
}

std::string Relay::Impl::add_setup_code(std::string code) {
  const auto now = base::MonoClock::now();
  std::erase_if(setup_codes, [&](const auto& held) { return now >= held.second.expires; });
  if (!setup_codes.empty() && setup_codes.size() >= options.max_setup_codes) {
    setup_codes.erase(std::min_element(setup_codes.begin(), setup_codes.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  setup_codes[code] = SetupCode{now + timings().setup_code_life};
  return code;
}

bool Relay::Impl::use_setup_code(const std::string& code) {
  auto it = setup_codes.find(code);
  if (it == setup_codes.end()) return false;
  const bool valid = base::MonoClock::now() < it->second.expires;
  setup_codes.erase(it);
  return valid;
}

std::shared_ptr<Relay::Impl::HostRec> Relay::Impl::host_of_device(std::string_view id) const {
  for (const auto& [number, rec] : hosts) {
    thread.check();
    if (rec->device == id) return rec;
  }
  return nullptr;
}

std::shared_ptr<Relay::Impl::HostRec> Relay::Impl::find_target(const Target& target) const {
  return std::visit(base::Overload{
                        [&](const target::Number& n) -> std::shared_ptr<HostRec> {
                          auto it = hosts.find(n.number);
                          if (it == hosts.end()) return nullptr;
                          thread.check();
                          return it->second->device ? nullptr : it->second;
                        },
                        [&](const target::Device& d) { return host_of_device(d.id); },
                    },
                    static_cast<const Target::variant&>(target));
}

std::size_t Relay::Impl::attended_online() const {
  return std::count_if(hosts.begin(), hosts.end(), [this](const auto& h) {
    thread.check();
    return !h.second->device && h.second->control;
  });
}

std::vector<std::shared_ptr<Relay::Impl::ViewerReq>> Relay::Impl::viewers_of(
    const std::shared_ptr<HostRec>& rec) const {
  thread.check();
  std::vector<std::shared_ptr<ViewerReq>> out;
  for (const auto& [id, req] : viewers) {
    if (req->host.lock() == rec) out.push_back(req);
  }
  return out;
}

std::shared_ptr<Relay::Impl::ViewerReq> Relay::Impl::viewer_of_host(const std::shared_ptr<HostRec>& rec,
                                                                    const ViewerId& id) const {
  thread.check();
  auto it = viewers.find(id);
  if (it == viewers.end() || it->second->host.lock() != rec) return nullptr;
  return it->second;
}

void Relay::Impl::go_online(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<Link>& link) {
  thread.check();
  if (rec->control) {
    // A valid ticket wins: the number moves to the new connection.
    base::log::info(LOG, "host {} taken over by a new connection", rec->number);
    rec->control->close();
  }
  rec->control = link;
  rec->pong_due = false;
  rec->online.cancel();
  send_host(link, proto::relay::Assigned{rec->number, rec->token, cut(options.label, MAX_LABEL_BYTES)});
  // A host forgets the requests it had not answered when its connection drops, so they go out again.
  for (const auto& req : viewers_of(rec)) {
    if (!req->bridged) send_connect_request(rec, req);
  }
}

void Relay::Impl::go_offline(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<Link>& link) {
  thread.check();
  if (rec->control != link) return;  // already taken over
  rec->control.reset();
  rec->online = rt::CancellationToken();
  base::log::info(LOG, "host {} offline", rec->number);
  rt::spawn(executor(), reservation_deadline(rec, rec->online));
}

asio::awaitable<void> Relay::Impl::reservation_deadline(std::shared_ptr<HostRec> rec, rt::CancellationToken online) {
  const bool expired = co_await rt::race(online, rt::sleep(timings().reservation));
  if (!expired) co_return;
  thread.check();
  if (rec->control) co_return;
  base::log::info(LOG, "number {} released", rec->number);
  for (const auto& req : viewers_of(rec)) {
    finish(req, req->bridged ? RelayEvent(vev::Gone{}) : RelayEvent(vev::Denied{DenyReason::NoAnswer}), false);
  }
  auto it = hosts.find(rec->number);
  if (it != hosts.end() && it->second == rec) hosts.erase(it);
}

asio::awaitable<void> Relay::Impl::pinger(std::shared_ptr<HostRec> rec, std::shared_ptr<Link> link,
                                          bool pongs_expected) {
  const auto closed = link->closed_token();
  for (;;) {
    const bool due = co_await rt::race(closed, rt::sleep(timings().ping_interval));
    if (!due) break;
    thread.check();
    if (rec->control != link) break;  // taken over; the new connection has its own
    if (pongs_expected && rec->pong_due) {
      // A silent host would hold its number and its attended slot for ever.
      base::log::info(LOG, "host {} missed its pong", rec->number);
      link->close();
      break;
    }
    rec->pong_due = true;
    send_host(link, proto::relay::Ping{});
  }
}

void Relay::Impl::on_deny(const std::shared_ptr<ViewerReq>& req) {
  // Deny names no kind of request; it ends the newest thing the viewer has going: a voice part, else
  // the waiting request, else the bridged session.
  if (req->voice_state != ViewerReq::Voice::None) {
    end_voice(req);
  } else if (!req->bridged) {
    base::log::info(LOG, "viewer {} refused", short_id(req->id));
    finish(req, vev::Denied{DenyReason::Refused}, false);
  } else {
    finish(req, vev::Gone{}, false);
  }
}

bool Relay::Impl::on_host_msg(const std::shared_ptr<HostRec>& rec, const proto::HostMsg& msg) {
  thread.check();
  return std::visit(base::Overload{
                        [&](const proto::host::Pong&) {
                          rec->pong_due = false;
                          return true;
                        },
                        [&](const proto::host::Deny& deny) {
                          if (auto req = viewer_of_host(rec, deny.viewer)) on_deny(req);
                          return true;
                        },
                        [&](const proto::host::Chat& chat) {
                          if (auto req = viewer_of_host(rec, chat.viewer)) send_viewer(req->link, vev::Chat{chat.text});
                          return true;
                        },
                        [&](const proto::host::Notice& notice) {
                          if (auto req = viewer_of_host(rec, notice.viewer))
                            send_viewer(req->link, vev::Notice{notice.text});
                          return true;
                        },
                        [](const proto::host::Hello&) { return false; },
                        [](const proto::host::Bridge&) { return false; },
                        [](const proto::host::Voice&) { return false; },
                    },
                    static_cast<const proto::HostMsg::variant&>(msg));
}

std::shared_ptr<Relay::Impl::HostRec> Relay::Impl::host_for_hello(const proto::host::Hello& hello,
                                                                  std::optional<proto::RelayMsg>& refusal) {
  return std::visit(
      base::Overload{
          [&](const proto::role::Registered& registered) { return host_for_registered(registered, refusal); },
          [&](const proto::role::Attended& attended) { return host_for_attended(attended, refusal); },
          [&](const proto::role::Register&) -> std::shared_ptr<HostRec> {
            // A registration has a connection of its own and never gets here.
            refusal = proto::relay::Revoked{};
            return nullptr;
          },
      },
      static_cast<const proto::HostRole::variant&>(hello.role));
}

std::shared_ptr<Relay::Impl::HostRec> Relay::Impl::host_for_registered(const proto::role::Registered& registered,
                                                                       std::optional<proto::RelayMsg>& refusal) {
  auto dev = devices.find(registered.id);
  if (dev == devices.end() || !same_secret(dev->second, registered.secret)) {
    refusal = proto::relay::Revoked{};
    return nullptr;
  }
  if (auto rec = host_of_device(registered.id)) return rec;
  auto rec = add_host();
  rec->device = registered.id;
  return rec;
}

std::shared_ptr<Relay::Impl::HostRec> Relay::Impl::host_for_attended(const proto::role::Attended& attended,
                                                                     std::optional<proto::RelayMsg>& refusal) {
  if (attended.resume) {
    auto it = hosts.find(attended.resume->number);
    if (it != hosts.end()) thread.check();
    if (it != hosts.end() && !it->second->device && same_secret(it->second->token, attended.resume->token)) {
      it->second->invite_code = attended.invite_code;
      return it->second;
    }
  }
  if (attended_online() >= options.max_waiting) {
    refusal = proto::relay::Busy{};
    return nullptr;
  }
  auto rec = add_host();
  rec->invite_code = attended.invite_code;
  return rec;
}

std::shared_ptr<Relay::Impl::HostRec> Relay::Impl::add_host() {
  auto rec = std::make_shared<HostRec>();
  rec->number = fresh_number();
  rec->token = base::random_array<32>();
  hosts[rec->number] = rec;
  return rec;
}

asio::awaitable<void> Relay::Impl::serve_control(std::shared_ptr<Link> link, proto::host::Hello hello,
                                                 std::optional<Misbehaviour> how) {
  const bool handled = co_await misbehave_on_reply(link, how, false);
  if (handled) co_return;
  std::optional<proto::RelayMsg> refusal;
  auto rec = host_for_hello(hello, refusal);
  if (!rec) {
    co_await reply_and_close(link, *refusal);
    co_return;
  }
  base::log::info(LOG, "host {} online", rec->number);
  go_online(rec, link);
  // A connection the relay does not read never shows its pongs.
  const bool reading = how != Misbehaviour::StopReading;
  rt::spawn(executor(), pinger(rec, link, reading));
  if (!reading) {
    co_await link->closed_token().async_wait(executor(), rt::AS_TUPLE);
  } else {
    for (;;) {
      auto msg = co_await qx_link::read_host_msg(link->stream());
      if (!msg || !on_host_msg(rec, *msg)) break;
    }
  }
  go_offline(rec, link);
  forget(link);
  link->close();
}

asio::awaitable<void> Relay::Impl::serve_registration(std::shared_ptr<Link> link, proto::role::Register role,
                                                      std::optional<Misbehaviour> how) {
  const bool handled = co_await misbehave_on_reply(link, how, true);
  if (handled) co_return;
  proto::RelayMsg reply = proto::relay::Revoked{};
  if (use_setup_code(role.code)) {
    const auto id = "dev-" + base::to_hex(base::random_array<16>());
    const auto secret = base::random_array<32>();
    devices[id] = secret;
    base::log::info(LOG, "registered device {}", id);
    reply = proto::relay::DeviceRegistered{id, secret};
  } else {
    base::log::info(LOG, "registration refused");
  }
  co_await reply_and_close(link, std::move(reply));
}

}  // namespace peers
