#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/random.hpp"
#include "peers/streams.hpp"
#include "proto/codec.hpp"
#include "relay_impl.hpp"
#include "runtime/race.hpp"

namespace peers {

using namespace relay_detail;

asio::awaitable<void> Relay::Impl::serve_attach(std::shared_ptr<tlsid::TlsStream> stream, AttachKey key) {
  auto it = attaches.find(key);
  if (it == attaches.end()) co_return;  // unknown or used: the stream closes with this frame
  auto pairing = it->second;
  attaches.erase(it);
  if (pairing->ended) co_return;
  pairing->viewer = std::move(stream);
  pairing->wake.cancel();
}

asio::awaitable<void> Relay::Impl::serve_bridge(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Bridge bridge) {
  auto it = viewers.find(bridge.viewer);
  auto req = it == viewers.end() ? nullptr : it->second;
  auto rec = req ? req->host.lock() : nullptr;
  if (rec) thread.check();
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

asio::awaitable<void> Relay::Impl::serve_voice(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Voice voice) {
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

asio::awaitable<tlsid::DirectionEnd> Relay::Impl::carry_voice_one_way(tlsid::TlsStream& from, tlsid::TlsStream& to) {
  for (;;) {
    auto frame = co_await proto::read_frame(from, proto::LINK_MAX_FRAME);
    if (!frame || frame->channel != proto::Channel::Control || !proto::decode_voice_payload(frame->payload)) break;
    auto written = co_await proto::write_frame(to, proto::Channel::Control, frame->payload);
    if (!written) break;
  }
  // A voice connection ends as a whole: whatever ends one direction closes both.
  co_return tlsid::DirectionEnd::Broken;
}

asio::awaitable<void> Relay::Impl::carry_voice(tlsid::TlsStream& host, tlsid::TlsStream& viewer) {
  const auto frames = [](tlsid::TlsStream& from, tlsid::TlsStream& to) { return carry_voice_one_way(from, to); };
  co_await tlsid::splice_with(host, viewer, frames);
}

}  // namespace peers
