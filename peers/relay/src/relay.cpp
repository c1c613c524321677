#include "peers/relay.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <set>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "link.hpp"
#include "peers/streams.hpp"
#include "proto/codec.hpp"
#include "qx_link/link.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "tls_setup.hpp"

namespace peers {

using proto::ViewerId;
using relay_detail::Link;

namespace {

constexpr std::string_view LOG = "peers::relay";

// What the relay passes on is cut so that every frame to a host stays within LINK_MAX_FRAME: a Chat
// with the longest name and text is 1 + 16 + 3 + 256 + 2 + 3500 bytes.
constexpr std::size_t MAX_NAME_BYTES = 256;
constexpr std::size_t MAX_CHAT_BYTES = 3500;
constexpr std::size_t MAX_CODE_BYTES = 256;
constexpr std::size_t MAX_LABEL_BYTES = 1024;
constexpr std::size_t MAX_HELLOS_KEPT = 1000;

constexpr std::string_view SETUP_CODE_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::size_t SETUP_CODE_LENGTH = 12;

std::string cut(std::string_view text, std::size_t max_bytes) {
  return std::string(base::utf8_cut_bytes(text, max_bytes));
}

// The first bytes of a viewer id, enough to tell requests apart in a log.
std::string short_id(const ViewerId& id) { return base::to_hex(std::span(id).first(4)); }

template <std::size_t N>
bool same_secret(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), N) == 0;
}

bool is_setup_code(std::string_view code) {
  return code.size() == SETUP_CODE_LENGTH && std::all_of(code.begin(), code.end(), [](char c) {
           return SETUP_CODE_ALPHABET.find(c) != std::string_view::npos;
         });
}

}  // namespace

struct Relay::Impl {
  struct ViewerReq;

  struct HostRec {
    std::string number;
    proto::Bytes32 token{};
    std::optional<std::string> device;
    std::optional<std::string> invite_code;
    std::shared_ptr<Link> control;  // null while offline
    rt::CancellationToken online;   // cancelled when it comes back online or goes away
  };

  // A host stream held for its viewer to attach to, then joined with the viewer's stream.
  struct Pairing {
    enum class Kind { Bridge, Voice };
    Kind kind = Kind::Bridge;
    AttachKey key{};
    std::shared_ptr<tlsid::TlsStream> host;
    std::shared_ptr<tlsid::TlsStream> viewer;  // set by the attach
    rt::CancellationToken wake;                // attached, or ended
    bool ended = false;

    void end() {
      ended = true;
      host->close();
      if (viewer) viewer->close();
      wake.cancel();
    }
  };

  struct ViewerReq {
    ViewerId id{};
    std::string name;
    std::weak_ptr<HostRec> host;
    std::shared_ptr<Link> link;
    bool bridged = false;
    bool sent = false;  // ConnectRequest went out to a live host
    bool finished = false;
    // Asked: Listen or Call went to the host; Open: its voice connection is joined or on its way;
    // Ended: that connection ended by itself.
    enum class Voice { None, Asked, Open, Ended } voice_state = Voice::None;
    std::shared_ptr<Pairing> bridge;
    std::shared_ptr<Pairing> voice;
    rt::CancellationToken done;
  };

  struct SetupCode {
    base::MonoTime expires;
    bool used = false;
  };

  RelayOptions options;
  std::string fingerprint;
  tlsid::SharedTlsSettings settings;
  tlsid::SharedTlsSettings wrong_settings;
  tlsid::SharedTlsSettings tls12_settings;
  relay_detail::AlpnLog alpn_log;
  asio::ip::tcp::endpoint local;

  // Everything below is used on the relay's thread only.
  std::map<std::string, std::shared_ptr<HostRec>> hosts;  // by number
  std::map<ViewerId, std::shared_ptr<ViewerReq>> viewers;
  std::map<AttachKey, std::shared_ptr<Pairing>> attaches;
  std::map<std::string, proto::Bytes32> devices;  // id → secret
  std::map<std::string, SetupCode> setup_codes;
  std::deque<Misbehaviour> misbehaviours;
  std::vector<HelloSeen> hellos;
  std::set<std::shared_ptr<Link>> links;  // every open link, to close them on stop
  std::optional<asio::ip::tcp::acceptor> acceptor;
  rt::CancellationToken stopping;

  // Last, so that it goes first: no task runs once the state above is torn down.
  rt::Runtime runtime{rt::RuntimeOptions{1, "peers-relay", {}}};

  asio::any_io_executor executor() { return runtime.executor(); }
  const RelayTimings& timings() const { return options.timings; }

  template <class T>
  T on_thread(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // ---- sending

  std::shared_ptr<Link> open_link(std::shared_ptr<tlsid::TlsStream> stream) {
    auto link = Link::start(std::move(stream), timings().first_frame);
    links.insert(link);
    return link;
  }

  void forget(const std::shared_ptr<Link>& link) {
    link->end();
    links.erase(link);
  }

  // Every frame to a host is one RelayMsg on Control within LINK_MAX_FRAME; nothing larger leaves.
  static void send_host(const std::shared_ptr<Link>& link, const proto::RelayMsg& msg) {
    if (!link) return;
    auto payload = proto::encode_relay_msg(msg);
    if (payload.size() > proto::LINK_MAX_FRAME) {
      base::log::error(LOG, "dropped a message of {} bytes to a host", payload.size());
      return;
    }
    link->send(proto::Channel::Control, std::move(payload));
  }

  static void send_viewer(const std::shared_ptr<Link>& link, const RelayEvent& event) {
    auto payload = encode_relay_event(event);
    if (payload.size() > proto::LINK_MAX_FRAME) {
      base::log::error(LOG, "dropped an event of {} bytes to a viewer", payload.size());
      return;
    }
    link->send(proto::Channel::Control, std::move(payload));
  }

  // Reads and drops frames until the peer goes or the link closes: a connection that only waits.
  static asio::awaitable<void> drain(std::shared_ptr<Link> link) {
    for (;;) {
      auto frame = co_await proto::read_frame(link->stream(), proto::LINK_MAX_FRAME);
      if (!frame) break;
    }
  }

  // Callers pass a named RelayMsg: GCC 12 destroys aggregate temporaries inside co_await twice.
  asio::awaitable<void> reply_and_close(std::shared_ptr<Link> link, proto::RelayMsg reply) {
    send_host(link, reply);
    link->finish();
    co_await drain(link);
    forget(link);
  }

  // ---- numbers, codes, devices

  std::string fresh_number() const {
    for (;;) {
      auto number = fmt::format("{:09}", base::random_u64() % 1'000'000'000);
      if (!hosts.contains(number)) return number;
    }
  }

  std::string fresh_setup_code() const {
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

  std::string add_setup_code(std::string code) {
    setup_codes[code] = SetupCode{base::MonoClock::now() + timings().setup_code_life, false};
    return code;
  }

  bool use_setup_code(const std::string& code) {
    auto it = setup_codes.find(code);
    if (it == setup_codes.end() || it->second.used || base::MonoClock::now() >= it->second.expires) return false;
    it->second.used = true;
    return true;
  }

  std::shared_ptr<HostRec> host_of_device(std::string_view id) const {
    for (const auto& [number, rec] : hosts) {
      if (rec->device == id) return rec;
    }
    return nullptr;
  }

  std::shared_ptr<HostRec> find_target(const Target& target) const {
    if (const auto* n = std::get_if<target::Number>(&target)) {
      auto it = hosts.find(n->number);
      return it == hosts.end() || it->second->device ? nullptr : it->second;
    }
    return host_of_device(std::get<target::Device>(target).id);
  }

  std::size_t attended_online() const {
    return std::count_if(hosts.begin(), hosts.end(),
                         [](const auto& h) { return !h.second->device && h.second->control; });
  }

  std::vector<std::shared_ptr<ViewerReq>> viewers_of(const std::shared_ptr<HostRec>& rec) const {
    std::vector<std::shared_ptr<ViewerReq>> out;
    for (const auto& [id, req] : viewers) {
      if (req->host.lock() == rec) out.push_back(req);
    }
    return out;
  }

  std::shared_ptr<ViewerReq> viewer_of_host(const std::shared_ptr<HostRec>& rec, const ViewerId& id) const {
    auto it = viewers.find(id);
    if (it == viewers.end() || it->second->host.lock() != rec) return nullptr;
    return it->second;
  }

  // ---- viewer requests

  void tell_host(const std::shared_ptr<ViewerReq>& req, const proto::RelayMsg& msg) {
    if (auto rec = req->host.lock()) send_host(rec->control, msg);
  }

  void end_voice(const std::shared_ptr<ViewerReq>& req) {
    using Voice = ViewerReq::Voice;
    if (req->voice) {
      attaches.erase(req->voice->key);
      req->voice->end();
      req->voice.reset();
    }
    if (req->voice_state == Voice::Asked || req->voice_state == Voice::Open) send_viewer(req->link, vev::VoiceEnded{});
    req->voice_state = Voice::None;
  }

  // Ends a request for good: its streams close, the viewer gets `last` (if any) before its connection
  // closes, and the host hears ViewerGone when asked to and it knew the request.
  void finish(const std::shared_ptr<ViewerReq>& req, std::optional<RelayEvent> last, bool tell) {
    if (req->finished) return;
    req->finished = true;
    req->done.cancel();
    for (auto* pairing : {&req->bridge, &req->voice}) {
      if (*pairing) {
        attaches.erase((*pairing)->key);
        (*pairing)->end();
      }
    }
    if (tell && req->sent) tell_host(req, proto::relay::ViewerGone{req->id});
    if (last) {
      send_viewer(req->link, *last);
      req->link->finish();
    } else {
      req->link->close();
    }
    viewers.erase(req->id);
    base::log::info(LOG, "viewer {} done", short_id(req->id));
  }

  void send_connect_request(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<ViewerReq>& req) {
    send_host(rec->control, proto::relay::ConnectRequest{req->id, req->name});
    req->sent = true;
  }

  asio::awaitable<void> consent_deadline(std::shared_ptr<ViewerReq> req) {
    const bool expired = co_await rt::race(req->done, rt::sleep(timings().consent));
    if (expired && !req->bridged) {
      base::log::info(LOG, "viewer {} got no answer", short_id(req->id));
      finish(req, vev::Denied{DenyReason::NoAnswer}, true);
    }
  }

  void on_viewer_msg(const std::shared_ptr<ViewerReq>& req, const ViewerMsg& msg, bool& leave) {
    using namespace proto::relay;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, vmsg::Chat>) {
            tell_host(req, Chat{req->id, req->name, cut(m.text, MAX_CHAT_BYTES)});
          } else if constexpr (std::is_same_v<M, vmsg::Sound>) {
            tell_host(req, Sound{req->id, m.mode});
            if (m.mode == proto::VoiceMode::Stop) {
              end_voice(req);
            } else if (req->bridged) {
              // The host serves sound only for an open session; before one it ignores the request.
              req->voice_state = ViewerReq::Voice::Asked;
            }
          } else if constexpr (std::is_same_v<M, vmsg::Elevate>) {
            tell_host(req, Elevate{req->id});
          } else if constexpr (std::is_same_v<M, vmsg::PrepareRestart>) {
            tell_host(req, PrepareRestart{req->id});
          } else if constexpr (std::is_same_v<M, vmsg::RegisterRequest>) {
            tell_host(req, RegisterRequest{req->id, cut(m.code, MAX_CODE_BYTES), cut(m.second, MAX_CODE_BYTES)});
          } else {
            leave = true;  // Leave, or a message that does not belong on a request
          }
        },
        static_cast<const ViewerMsg::variant&>(msg));
  }

  asio::awaitable<void> serve_viewer_request(std::shared_ptr<Link> link, vmsg::Connect connect) {
    auto rec = find_target(connect.target);
    if (!rec) {
      send_viewer(link, vev::Denied{DenyReason::Unknown});
      link->finish();
      co_await drain(link);
      forget(link);
      co_return;
    }
    auto req = std::make_shared<ViewerReq>();
    do {
      req->id = base::random_array<16>();
    } while (viewers.contains(req->id));
    req->name = cut(connect.name, MAX_NAME_BYTES);
    req->host = rec;
    req->link = link;
    viewers[req->id] = req;
    base::log::info(LOG, "viewer {} asks for {} as {}", short_id(req->id), rec->number,
                    base::quoted_for_log(req->name));
    if (rec->control) send_connect_request(rec, req);
    rt::spawn(executor(), consent_deadline(req));

    bool leave = false;
    while (!leave) {
      auto msg = co_await read_viewer_msg(link->stream());
      if (!msg || req->finished) break;
      on_viewer_msg(req, *msg, leave);
    }
    finish(req, std::nullopt, true);
    forget(link);
  }

  asio::awaitable<void> serve_manage(std::shared_ptr<Link> link) {
    for (;;) {
      auto msg = co_await read_viewer_msg(link->stream());
      if (!msg) break;
      if (std::holds_alternative<vmsg::IssueSetupCode>(*msg)) {
        send_viewer(link, vev::SetupCode{add_setup_code(fresh_setup_code())});
      } else if (const auto* wake = std::get_if<vmsg::WakeOnLan>(&*msg)) {
        send_viewer(link, vev::Done{wake_device(wake->device, wake->mac)});
      } else {
        break;
      }
    }
    forget(link);
  }

  asio::awaitable<void> serve_attach(std::shared_ptr<tlsid::TlsStream> stream, AttachKey key) {
    auto it = attaches.find(key);
    if (it == attaches.end()) co_return;  // unknown or used: the stream closes with this frame
    auto pairing = it->second;
    attaches.erase(it);
    if (pairing->ended) co_return;
    pairing->viewer = std::move(stream);
    pairing->wake.cancel();
  }

  bool wake_device(std::string_view device, const proto::MacAddress& mac) {
    auto rec = host_of_device(device);
    if (!rec || !rec->control) return false;
    send_host(rec->control, proto::relay::WakeOnLan{mac});
    return true;
  }

  // ---- hosts

  void go_online(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<Link>& link) {
    if (rec->control) {
      // A valid ticket wins: the number moves to the new connection.
      base::log::info(LOG, "host {} taken over by a new connection", rec->number);
      rec->control->close();
    }
    rec->control = link;
    rec->online.cancel();
    send_host(link, proto::relay::Assigned{rec->number, rec->token, cut(options.label, MAX_LABEL_BYTES)});
    // A host forgets the requests it had not answered when its connection drops, so they go out again.
    for (const auto& req : viewers_of(rec)) {
      if (!req->bridged) send_connect_request(rec, req);
    }
  }

  void go_offline(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<Link>& link) {
    if (rec->control != link) return;  // already taken over
    rec->control.reset();
    rec->online = rt::CancellationToken();
    base::log::info(LOG, "host {} offline", rec->number);
    rt::spawn(executor(), reservation_deadline(rec, rec->online));
  }

  asio::awaitable<void> reservation_deadline(std::shared_ptr<HostRec> rec, rt::CancellationToken online) {
    const bool expired = co_await rt::race(online, rt::sleep(timings().reservation));
    if (!expired) co_return;
    if (rec->control) co_return;
    base::log::info(LOG, "number {} released", rec->number);
    for (const auto& req : viewers_of(rec)) {
      finish(req, req->bridged ? RelayEvent(vev::Gone{}) : RelayEvent(vev::Denied{DenyReason::NoAnswer}), false);
    }
    auto it = hosts.find(rec->number);
    if (it != hosts.end() && it->second == rec) hosts.erase(it);
  }

  asio::awaitable<void> pinger(std::shared_ptr<Link> link) {
    const auto closed = link->closed_token();
    for (;;) {
      const bool due = co_await rt::race(closed, rt::sleep(timings().ping_interval));
      if (!due) break;
      send_host(link, proto::relay::Ping{});
    }
  }

  void on_deny(const std::shared_ptr<ViewerReq>& req) {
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

  // Returns false for a message that has no place on a control connection.
  bool on_host_msg(const std::shared_ptr<HostRec>& rec, const proto::HostMsg& msg) {
    if (std::holds_alternative<proto::host::Pong>(msg)) return true;
    if (const auto* deny = std::get_if<proto::host::Deny>(&msg)) {
      if (auto req = viewer_of_host(rec, deny->viewer)) on_deny(req);
      return true;
    }
    if (const auto* chat = std::get_if<proto::host::Chat>(&msg)) {
      if (auto req = viewer_of_host(rec, chat->viewer)) send_viewer(req->link, vev::Chat{chat->text});
      return true;
    }
    if (const auto* notice = std::get_if<proto::host::Notice>(&msg)) {
      if (auto req = viewer_of_host(rec, notice->viewer)) send_viewer(req->link, vev::Notice{notice->text});
      return true;
    }
    return false;
  }

  // Picks the host record a control Hello speaks for; sends the refusal itself when there is none.
  std::shared_ptr<HostRec> host_for_hello(const proto::host::Hello& hello, std::optional<proto::RelayMsg>& refusal) {
    if (const auto* registered = std::get_if<proto::role::Registered>(&hello.role)) {
      auto dev = devices.find(registered->id);
      if (dev == devices.end() || !same_secret(dev->second, registered->secret)) {
        refusal = proto::relay::Revoked{};
        return nullptr;
      }
      if (auto rec = host_of_device(registered->id)) return rec;
      auto rec = std::make_shared<HostRec>();
      rec->number = fresh_number();
      rec->token = base::random_array<32>();
      rec->device = registered->id;
      hosts[rec->number] = rec;
      return rec;
    }
    const auto& attended = std::get<proto::role::Attended>(hello.role);
    if (attended.resume) {
      auto it = hosts.find(attended.resume->number);
      if (it != hosts.end() && !it->second->device && same_secret(it->second->token, attended.resume->token)) {
        it->second->invite_code = attended.invite_code;
        return it->second;
      }
    }
    if (attended_online() >= options.max_waiting) {
      refusal = proto::relay::Busy{};
      return nullptr;
    }
    auto rec = std::make_shared<HostRec>();
    rec->number = fresh_number();
    rec->token = base::random_array<32>();
    rec->invite_code = attended.invite_code;
    hosts[rec->number] = rec;
    return rec;
  }

  // What a misbehaviour does in place of the normal reply; false when the normal path goes on after it.
  asio::awaitable<bool> misbehave_on_reply(const std::shared_ptr<Link>& link, std::optional<Misbehaviour> how,
                                           bool registration) {
    if (!how) co_return false;
    switch (*how) {
      case Misbehaviour::ReplyOutdated:
      case Misbehaviour::ReplyBusy:
      case Misbehaviour::ReplyRevoked: {
        proto::RelayMsg reply = *how == Misbehaviour::ReplyOutdated ? proto::RelayMsg(proto::relay::Outdated{})
                                : *how == Misbehaviour::ReplyBusy   ? proto::RelayMsg(proto::relay::Busy{})
                                                                    : proto::RelayMsg(proto::relay::Revoked{});
        co_await reply_and_close(link, std::move(reply));
        co_return true;
      }
      case Misbehaviour::ReplyPing: {
        if (!registration) {
          send_host(link, proto::relay::Ping{});
          co_return false;
        }
        proto::RelayMsg ping = proto::relay::Ping{};
        co_await reply_and_close(link, std::move(ping));
        co_return true;
      }
      case Misbehaviour::ReplyLate:
        co_await rt::race(link->closed_token(), rt::sleep(timings().late_reply));
        co_return link->is_closed();
      case Misbehaviour::OversizeFrame:
        link->send(proto::Channel::Control, proto::Bytes(proto::LINK_MAX_FRAME + 1, 0));
        break;
      case Misbehaviour::OtherChannel:
        link->send(proto::Channel::Command, proto::encode_relay_msg(proto::relay::Ping{}));
        break;
      case Misbehaviour::UnknownVariant:
        link->send(proto::Channel::Control, proto::Bytes{std::variant_size_v<proto::RelayMsg::variant>});
        break;
      case Misbehaviour::Silent: break;
      default: co_return false;  // StopReading acts later; the connection-level ones acted already
    }
    co_await drain(link);
    forget(link);
    co_return true;
  }

  asio::awaitable<void> serve_control(std::shared_ptr<Link> link, proto::host::Hello hello,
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
    rt::spawn(executor(), pinger(link));
    if (how == Misbehaviour::StopReading) {
      co_await link->closed_token().async_wait(executor(), asio::experimental::as_tuple(asio::use_awaitable));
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

  asio::awaitable<void> serve_registration(std::shared_ptr<Link> link, proto::role::Register role,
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

  // Holds the bridge until its viewer attaches, then carries raw bytes both ways.
  asio::awaitable<void> serve_bridge(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Bridge bridge) {
    auto it = viewers.find(bridge.viewer);
    auto req = it == viewers.end() ? nullptr : it->second;
    auto rec = req ? req->host.lock() : nullptr;
    // The id is a single-use capability: only a request still waiting, sent to a live host, takes a bridge.
    if (!req || req->bridged || !req->sent || !rec || !rec->control) {
      base::log::info(LOG, "bridge for no waiting request refused");
      co_return;
    }
    req->bridged = true;
    auto pairing = std::make_shared<Pairing>();
    pairing->kind = Pairing::Kind::Bridge;
    pairing->key = base::random_array<32>();
    pairing->host = stream;
    req->bridge = pairing;
    attaches[pairing->key] = pairing;
    base::log::info(LOG, "viewer {} bridged as {}", short_id(req->id), base::quoted_for_log(bridge.user));
    send_viewer(req->link, vev::Bridged{bridge.user, bridge.password, bridge.fingerprint, pairing->key});

    co_await rt::race(pairing->wake, rt::sleep(timings().attach));
    attaches.erase(pairing->key);
    if (pairing->viewer && !pairing->ended) {
      co_await splice(*pairing->host, *pairing->viewer);
    }
    pairing->end();
    if (!req->finished && req->bridge == pairing) finish(req, vev::Gone{}, true);
  }

  // Holds the voice connection until its viewer attaches, then carries audio frames both ways.
  asio::awaitable<void> serve_voice(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Voice voice) {
    auto it = viewers.find(voice.viewer);
    auto req = it == viewers.end() ? nullptr : it->second;
    using Voice = ViewerReq::Voice;
    if (!req || !req->bridged || (req->voice_state != Voice::Asked && req->voice_state != Voice::Open)) co_return;
    if (req->voice) {
      // A new voice session of the same viewer replaces the old one.
      attaches.erase(req->voice->key);
      req->voice->end();
    }
    auto pairing = std::make_shared<Pairing>();
    pairing->kind = Pairing::Kind::Voice;
    pairing->key = base::random_array<32>();
    pairing->host = stream;
    req->voice = pairing;
    req->voice_state = Voice::Open;
    attaches[pairing->key] = pairing;
    send_viewer(req->link, vev::VoiceOpened{pairing->key});

    co_await rt::race(pairing->wake, rt::sleep(timings().attach));
    attaches.erase(pairing->key);
    if (pairing->viewer && !pairing->ended) {
      co_await carry_voice(*pairing->host, *pairing->viewer);
    }
    pairing->end();
    if (!req->finished && req->voice == pairing) {
      req->voice.reset();
      // While a new Listen or Call is asked, the host is replacing this session; its new one follows.
      if (req->voice_state == Voice::Open) {
        req->voice_state = Voice::Ended;
        send_viewer(req->link, vev::VoiceEnded{});
      }
    }
  }

  // One direction of a voice connection. Every frame must be Control with one byte list that fills the
  // payload, within LINK_MAX_FRAME; anything else ends the voice connection rather than reach the host.
  static asio::awaitable<void> carry_voice_one_way(tlsid::TlsStream& from, tlsid::TlsStream& to) {
    for (;;) {
      auto frame = co_await proto::read_frame(from, proto::LINK_MAX_FRAME);
      if (!frame || frame->channel != proto::Channel::Control || !proto::decode_voice_payload(frame->payload)) break;
      auto written = co_await proto::write_frame(to, proto::Channel::Control, frame->payload);
      if (!written) break;
    }
    from.close();
    to.close();
  }

  static asio::awaitable<void> carry_voice(tlsid::TlsStream& host, tlsid::TlsStream& viewer) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, carry_voice_one_way(host, viewer), asio::experimental::deferred),
        asio::co_spawn(ex, carry_voice_one_way(viewer, host), asio::experimental::deferred));
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  // ---- every connection

  std::optional<Misbehaviour> next_misbehaviour() {
    if (misbehaviours.empty()) return std::nullopt;
    const auto how = misbehaviours.front();
    misbehaviours.pop_front();
    return how;
  }

  asio::awaitable<void> serve_host(std::shared_ptr<tlsid::TlsStream> stream, std::optional<Misbehaviour> how) {
    auto first = co_await rt::with_timeout(timings().first_frame, qx_link::read_host_msg(*stream));
    if (!first || !*first) co_return;
    auto& msg = **first;
    if (auto* hello = std::get_if<proto::host::Hello>(&msg)) {
      // A long-running relay keeps only the recent ones.
      if (hellos.size() >= MAX_HELLOS_KEPT) hellos.erase(hellos.begin());
      hellos.push_back(HelloSeen{base::MonoClock::now(), *hello});
      auto link = open_link(stream);
      if (hello->version != proto::LINK_VERSION) {
        proto::RelayMsg outdated = proto::relay::Outdated{};
        co_await reply_and_close(link, std::move(outdated));
      } else if (auto* reg = std::get_if<proto::role::Register>(&hello->role)) {
        co_await serve_registration(link, *reg, how);
      } else {
        co_await serve_control(link, std::move(*hello), how);
      }
    } else if (auto* bridge = std::get_if<proto::host::Bridge>(&msg)) {
      co_await serve_bridge(stream, std::move(*bridge));
    } else if (auto* voice = std::get_if<proto::host::Voice>(&msg)) {
      co_await serve_voice(stream, *voice);
    }
  }

  asio::awaitable<void> serve_viewer(std::shared_ptr<tlsid::TlsStream> stream) {
    auto first = co_await rt::with_timeout(timings().first_frame, read_viewer_msg(*stream));
    if (!first || !*first) co_return;
    auto& msg = **first;
    if (auto* connect = std::get_if<vmsg::Connect>(&msg)) {
      co_await serve_viewer_request(open_link(stream), std::move(*connect));
    } else if (const auto* attach = std::get_if<vmsg::Attach>(&msg)) {
      co_await serve_attach(stream, attach->key);
    } else if (std::holds_alternative<vmsg::Manage>(msg)) {
      co_await serve_manage(open_link(stream));
    }
  }

  static asio::awaitable<bool> handshake_ok(std::shared_ptr<tlsid::TlsStream> stream) {
    auto [ec] = co_await stream->async_handshake(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket) {
    constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    const auto how = next_misbehaviour();
    if (how == Misbehaviour::CloseAfterAccept) co_return;
    if (how == Misbehaviour::TcpBlackHole) {
      co_await stopping.async_wait(executor(), token);
      co_return;
    }
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const auto& chosen = how == Misbehaviour::Tls12Only   ? tls12_settings
                         : how == Misbehaviour::WrongCert ? wrong_settings
                                                          : settings;
    auto stream = std::make_shared<tlsid::TlsStream>(std::move(socket), chosen);
    auto handshake = co_await rt::with_timeout(timings().first_frame, handshake_ok(stream));
    if (!handshake || !*handshake) co_return;
    if (how == Misbehaviour::Tls12Only) co_return;
    const auto alpn = stream->alpn_protocol();
    if (alpn == HOST_ALPN) {
      co_await serve_host(stream, how);
    } else if (alpn == VIEWER_ALPN) {
      co_await serve_viewer(stream);
    }
  }

  asio::awaitable<void> accept_loop() {
    constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(executor(), token);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      if (ec) continue;  // a connection that went before it was taken
      rt::spawn(executor(), serve_connection(std::move(socket)));
    }
  }

  asio::awaitable<void> shut_down() {
    stopping.cancel();
    if (acceptor) acceptor->close();
    for (auto& [key, pairing] : attaches) pairing->end();
    for (auto& [id, req] : viewers) {
      for (auto* pairing : {&req->bridge, &req->voice}) {
        if (*pairing) (*pairing)->end();
      }
      req->done.cancel();
    }
    for (const auto& link : links) link->close();
    for (auto& [number, rec] : hosts) rec->online.cancel();
    attaches.clear();
    viewers.clear();
    links.clear();
    hosts.clear();
    acceptor.reset();
    co_return;
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() { stop(); }

base::Result<std::unique_ptr<Relay>> Relay::start(RelayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto& o = impl->options;
  for (const auto& code : o.setup_codes) {
    if (!is_setup_code(code)) {
      return base::io_fail(base::IoKind::InvalidInput, "not a setup code: " + base::quoted_for_log(code));
    }
  }

  if (!o.identity) {
    auto generated = tlsid::generate_identity("vantreska-relay");
    if (!generated) return base::io_fail(base::IoKind::InvalidInput, generated.error().text());
    o.identity = std::move(*generated);
  }
  auto wrong = tlsid::generate_identity("vantreska-relay");
  if (!wrong) return base::io_fail(base::IoKind::InvalidInput, wrong.error().text());
  auto settings = tlsid::server_config(*o.identity);
  auto wrong_settings = tlsid::server_config(*wrong);
  auto tls12 = relay_detail::tls12_only_config(*o.identity);
  for (const auto* made : {&settings, &wrong_settings, &tls12}) {
    if (!*made) return base::io_fail(base::IoKind::InvalidInput, made->error().text());
  }
  impl->settings = *settings;
  impl->wrong_settings = *wrong_settings;
  impl->tls12_settings = *tls12;
  for (const auto& s : {impl->settings, impl->wrong_settings, impl->tls12_settings}) {
    relay_detail::select_relay_alpn(*s, &impl->alpn_log);
  }
  impl->fingerprint = tlsid::cert_fingerprint(o.identity->cert_der);

  const auto parts = split_host_port(o.listen);
  if (!parts) return base::io_fail(base::IoKind::InvalidInput, "not a HOST:PORT address: " + o.listen);
  asio::error_code ec;
  const auto address = asio::ip::make_address(parts->host, ec);
  if (ec) return base::io_fail(base::IoKind::InvalidInput, "not an IP address: " + parts->host);
  asio::ip::tcp::acceptor acceptor(impl->executor());
  const asio::ip::tcp::endpoint endpoint(address, parts->port);
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::io_error_from(ec));
  impl->local = acceptor.local_endpoint();
  impl->acceptor.emplace(std::move(acceptor));

  for (const auto& code : o.setup_codes) impl->add_setup_code(code);
  rt::spawn(impl->executor(), impl->accept_loop());
  base::log::info(LOG, "listening on {}", endpoint_text(impl->local));
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

asio::ip::tcp::endpoint Relay::endpoint() const { return impl_->local; }

std::string Relay::address() const { return endpoint_text(impl_->local); }

const std::string& Relay::fingerprint() const { return impl_->fingerprint; }

std::string Relay::issue_setup_code() {
  return impl_->on_thread(
      [](Impl& i) -> asio::awaitable<std::string> { co_return i.add_setup_code(i.fresh_setup_code()); }(*impl_));
}

bool Relay::wake_on_lan(std::string_view device, proto::MacAddress mac) {
  return impl_->on_thread([](Impl& i, std::string id, proto::MacAddress m) -> asio::awaitable<bool> {
    co_return i.wake_device(id, m);
  }(*impl_, std::string(device), mac));
}

std::optional<std::string> Relay::reassign(std::string_view number) {
  return impl_->on_thread([](Impl& i, std::string old) -> asio::awaitable<std::optional<std::string>> {
    auto it = i.hosts.find(old);
    if (it == i.hosts.end()) co_return std::nullopt;
    auto rec = it->second;
    i.hosts.erase(it);
    rec->number = i.fresh_number();
    i.hosts[rec->number] = rec;
    Impl::send_host(rec->control,
                    proto::relay::Assigned{rec->number, rec->token, cut(i.options.label, MAX_LABEL_BYTES)});
    co_return rec->number;
  }(*impl_, std::string(number)));
}

void Relay::misbehave(Misbehaviour how) {
  impl_->on_thread([](Impl& i, Misbehaviour m) -> asio::awaitable<void> {
    i.misbehaviours.push_back(m);
    co_return;
  }(*impl_, how));
}

std::vector<HelloSeen> Relay::hellos() const {
  return impl_->on_thread([](Impl& i) -> asio::awaitable<std::vector<HelloSeen>> { co_return i.hellos; }(*impl_));
}

std::vector<HostView> Relay::hosts() const {
  return impl_->on_thread([](Impl& i) -> asio::awaitable<std::vector<HostView>> {
    std::vector<HostView> out;
    for (const auto& [number, rec] : i.hosts) {
      out.push_back(HostView{number, rec->device, rec->invite_code, rec->control != nullptr, i.viewers_of(rec).size()});
    }
    co_return out;
  }(*impl_));
}

std::vector<std::vector<std::string>> Relay::alpn_offers() const {
  return impl_->on_thread(
      [](Impl& i) -> asio::awaitable<std::vector<std::vector<std::string>>> { co_return i.alpn_log.offers; }(*impl_));
}

void Relay::stop() {
  if (!impl_ || impl_->stopping.is_cancelled()) return;
  impl_->on_thread(impl_->shut_down());
  impl_->runtime.shutdown(std::chrono::milliseconds(0));
}

}  // namespace peers
