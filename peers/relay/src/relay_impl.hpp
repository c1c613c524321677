#pragma once

// The relay's state and the parts that serve it, one file each: relay.cpp (the public face, sending and
// every accepted connection), relay_hosts.cpp (control and registration connections), relay_viewers.cpp
// (viewer requests and relay-side actions), relay_pairing.cpp (bridges and voice) and
// relay_misbehaviour.cpp (failures on purpose). Everything runs on the relay's one thread.

#include <openssl/crypto.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "link.hpp"
#include "peers/relay.hpp"
#include "peers/viewer_link.hpp"
#include "runtime/runtime.hpp"
#include "tls_setup.hpp"
#include "tlsid/splice.hpp"

namespace peers {

namespace relay_detail {

// What the relay passes on is cut so that every frame to a host stays within LINK_MAX_FRAME: a Chat
// with the longest name and text is 1 + 16 + 3 + 256 + 2 + 3500 bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 256;
inline constexpr std::size_t MAX_CHAT_BYTES = 3500;
inline constexpr std::size_t MAX_CODE_BYTES = 256;
inline constexpr std::size_t MAX_LABEL_BYTES = 1024;
inline constexpr std::size_t MAX_HELLOS_KEPT = 1000;

inline constexpr std::string_view SETUP_CODE_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t SETUP_CODE_LENGTH = 12;

inline std::string cut(std::string_view text, std::size_t max_bytes) {
  return std::string(base::utf8_cut_bytes(text, max_bytes));
}

// The first bytes of a viewer id, enough to tell requests apart in a log.
inline std::string short_id(const proto::ViewerId& id) { return base::to_hex(std::span(id).first(4)); }

template <std::size_t N>
bool same_secret(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), N) == 0;
}

// Marks state that belongs to the relay's one thread, which is the strand of all its work. In debug
// builds check() ends the process when it runs anywhere else.
class RelayThread {
 public:
  explicit RelayThread(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void check() const;

 private:
  asio::any_io_executor executor_;
};

}  // namespace relay_detail

struct Relay::Impl {
  using Link = relay_detail::Link;
  using ViewerId = proto::ViewerId;

  struct ViewerReq;

  // Per host; used only on the relay's thread, which every use checks through `thread`.
  struct HostRec {
    std::string number;
    proto::Bytes32 token{};
    std::optional<std::string> device;
    std::optional<std::string> invite_code;
    std::shared_ptr<Link> control;  // null while offline
    bool pong_due = false;          // a Ping went to `control` and no Pong came back yet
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
  std::map<std::string, SetupCode> setup_codes;   // issued, unused and unexpired (a used one goes)
  std::deque<Misbehaviour> misbehaviours;
  std::vector<HelloSeen> hellos;
  std::set<std::shared_ptr<Link>> links;  // every open link, to close them on stop
  std::optional<asio::ip::tcp::acceptor> acceptor;
  rt::CancellationToken stopping;

  // Last, so that it goes first: no task runs once the state above is torn down.
  rt::Runtime runtime{rt::RuntimeOptions{1, "peers-relay", {}}};
  relay_detail::RelayThread thread{runtime.executor()};

  asio::any_io_executor executor() { return runtime.executor(); }
  const RelayTimings& timings() const { return options.timings; }

  template <class T>
  T on_thread(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // ---- sending (relay.cpp)

  std::shared_ptr<Link> open_link(std::shared_ptr<tlsid::TlsStream> stream);
  void forget(const std::shared_ptr<Link>& link);

  // Every frame to a host is one RelayMsg on Control within LINK_MAX_FRAME; nothing larger leaves.
  static void send_host(const std::shared_ptr<Link>& link, const proto::RelayMsg& msg);
  static void send_viewer(const std::shared_ptr<Link>& link, const RelayEvent& event);

  // Reads and drops frames until the peer goes or the link closes: a connection that only waits.
  static asio::awaitable<void> drain(std::shared_ptr<Link> link);

  // Callers pass a named RelayMsg: GCC 12 destroys aggregate temporaries inside co_await twice.
  asio::awaitable<void> reply_and_close(std::shared_ptr<Link> link, proto::RelayMsg reply);

  // ---- every connection (relay.cpp)

  asio::awaitable<void> serve_host(std::shared_ptr<tlsid::TlsStream> stream, std::optional<Misbehaviour> how);
  asio::awaitable<void> serve_hello(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Hello hello,
                                    std::optional<Misbehaviour> how);
  asio::awaitable<void> serve_viewer(std::shared_ptr<tlsid::TlsStream> stream);
  static asio::awaitable<bool> handshake_ok(std::shared_ptr<tlsid::TlsStream> stream);
  asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> shut_down();

  // ---- numbers, codes, devices and control connections (relay_hosts.cpp)

  std::string fresh_number() const;
  std::string fresh_setup_code() const;
  std::string add_setup_code(std::string code);
  bool use_setup_code(const std::string& code);
  std::shared_ptr<HostRec> host_of_device(std::string_view id) const;
  std::shared_ptr<HostRec> find_target(const Target& target) const;
  std::size_t attended_online() const;
  std::vector<std::shared_ptr<ViewerReq>> viewers_of(const std::shared_ptr<HostRec>& rec) const;
  std::shared_ptr<ViewerReq> viewer_of_host(const std::shared_ptr<HostRec>& rec, const ViewerId& id) const;
  void go_online(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<Link>& link);
  void go_offline(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<Link>& link);
  asio::awaitable<void> reservation_deadline(std::shared_ptr<HostRec> rec, rt::CancellationToken online);
  // Pings the host's control connection, and closes it when `pongs_expected` and a Ping went unanswered
  // until the next one.
  asio::awaitable<void> pinger(std::shared_ptr<HostRec> rec, std::shared_ptr<Link> link, bool pongs_expected);
  void on_deny(const std::shared_ptr<ViewerReq>& req);

  // Returns false for a message that has no place on a control connection.
  bool on_host_msg(const std::shared_ptr<HostRec>& rec, const proto::HostMsg& msg);

  // Picks the host record a control Hello speaks for; sends the refusal itself when there is none.
  std::shared_ptr<HostRec> host_for_hello(const proto::host::Hello& hello, std::optional<proto::RelayMsg>& refusal);
  std::shared_ptr<HostRec> host_for_registered(const proto::role::Registered& registered,
                                               std::optional<proto::RelayMsg>& refusal);
  std::shared_ptr<HostRec> host_for_attended(const proto::role::Attended& attended,
                                             std::optional<proto::RelayMsg>& refusal);
  // A new host record under a fresh number.
  std::shared_ptr<HostRec> add_host();
  asio::awaitable<void> serve_control(std::shared_ptr<Link> link, proto::host::Hello hello,
                                      std::optional<Misbehaviour> how);
  asio::awaitable<void> serve_registration(std::shared_ptr<Link> link, proto::role::Register role,
                                           std::optional<Misbehaviour> how);

  // ---- viewer requests and relay-side actions (relay_viewers.cpp)

  void tell_host(const std::shared_ptr<ViewerReq>& req, const proto::RelayMsg& msg);
  void end_voice(const std::shared_ptr<ViewerReq>& req);

  // Ends a request for good: its streams close, the viewer gets `last` (if any) before its connection
  // closes, and the host hears ViewerGone when asked to and it knew the request.
  void finish(const std::shared_ptr<ViewerReq>& req, std::optional<RelayEvent> last, bool tell);
  void send_connect_request(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<ViewerReq>& req);
  asio::awaitable<void> consent_deadline(std::shared_ptr<ViewerReq> req);
  // False when the message ends the request.
  bool on_viewer_msg(const std::shared_ptr<ViewerReq>& req, const ViewerMsg& msg);
  asio::awaitable<void> serve_viewer_request(std::shared_ptr<Link> link, vmsg::Connect connect);
  asio::awaitable<void> serve_manage(std::shared_ptr<Link> link);
  // The answer to a relay-side action; nullopt for a message that is none.
  std::optional<RelayEvent> on_manage_msg(const ViewerMsg& msg);
  bool wake_device(std::string_view device, const proto::MacAddress& mac);

  // ---- bridges and voice (relay_pairing.cpp)

  asio::awaitable<void> serve_attach(std::shared_ptr<tlsid::TlsStream> stream, AttachKey key);

  // Holds the bridge until its viewer attaches, then carries raw bytes both ways.
  asio::awaitable<void> serve_bridge(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Bridge bridge);

  // Holds the voice connection until its viewer attaches, then carries audio frames both ways.
  asio::awaitable<void> serve_voice(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Voice voice);

  // One direction of a voice connection. Every frame must be Control with one byte list that fills the
  // payload, within LINK_MAX_FRAME; anything else ends the voice connection rather than reach the host.
  static asio::awaitable<tlsid::DirectionEnd> carry_voice_one_way(tlsid::TlsStream& from, tlsid::TlsStream& to);
  static asio::awaitable<void> carry_voice(tlsid::TlsStream& host, tlsid::TlsStream& viewer);

  // ---- failures on purpose (relay_misbehaviour.cpp)

  std::optional<Misbehaviour> next_misbehaviour();

  // What a misbehaviour does in place of the normal reply; false when the normal path goes on after it.
  asio::awaitable<bool> misbehave_on_reply(const std::shared_ptr<Link>& link, std::optional<Misbehaviour> how,
                                           bool registration);
};
}  // namespace peers
