#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/random.hpp"
#include "peers/streams.hpp"
#include "relay_impl.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"

namespace peers {

using namespace relay_detail;

void Relay::Impl::tell_host(const std::shared_ptr<ViewerReq>& req, const proto::RelayMsg& msg) {
  auto rec = req->host.lock();
  if (!rec) return;
  thread.check();
  send_host(rec->control, msg);
}

void Relay::Impl::end_voice(const std::shared_ptr<ViewerReq>& req) {
  using Voice = ViewerReq::Voice;
  if (req->voice) {
    attaches.erase(req->voice->key);
    req->voice->end();
    req->voice.reset();
  }
  if (req->voice_state == Voice::Asked || req->voice_state == Voice::Open) send_viewer(req->link, vev::VoiceEnded{});
  req->voice_state = Voice::None;
}

void Relay::Impl::finish(const std::shared_ptr<ViewerReq>& req, std::optional<RelayEvent> last, bool tell) {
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

void Relay::Impl::send_connect_request(const std::shared_ptr<HostRec>& rec, const std::shared_ptr<ViewerReq>& req) {
  thread.check();
  send_host(rec->control, proto::relay::ConnectRequest{req->id, req->name});
  req->sent = true;
}

asio::awaitable<void> Relay::Impl::consent_deadline(std::shared_ptr<ViewerReq> req) {
  const bool expired = co_await rt::race(req->done, rt::sleep(timings().consent));
  if (expired && !req->bridged) {
    base::log::info(LOG, "viewer {} got no answer", short_id(req->id));
    finish(req, vev::Denied{DenyReason::NoAnswer}, true);
  }
}

bool Relay::Impl::on_viewer_msg(const std::shared_ptr<ViewerReq>& req, const ViewerMsg& msg) {
  using namespace proto::relay;
  return std::visit(
      base::Overload{
          [&](const vmsg::Chat& m) {
            tell_host(req, Chat{req->id, req->name, cut(m.text, MAX_CHAT_BYTES)});
            return true;
          },
          [&](const vmsg::Sound& m) {
            tell_host(req, Sound{req->id, m.mode});
            if (m.mode == proto::VoiceMode::Stop) {
              end_voice(req);
            } else if (req->bridged) {
              // The host serves sound only for an open session; before one it ignores the request.
              req->voice_state = ViewerReq::Voice::Asked;
            }
            return true;
          },
          [&](const vmsg::Elevate&) {
            tell_host(req, Elevate{req->id});
            return true;
          },
          [&](const vmsg::PrepareRestart&) {
            tell_host(req, PrepareRestart{req->id});
            return true;
          },
          [&](const vmsg::RegisterRequest& m) {
            tell_host(req, RegisterRequest{req->id, cut(m.code, MAX_CODE_BYTES), cut(m.second, MAX_CODE_BYTES)});
            return true;
          },
          // Leave, or a message that does not belong on a request, ends it.
          [](const vmsg::Leave&) { return false; },
          [](const vmsg::Connect&) { return false; },
          [](const vmsg::Attach&) { return false; },
          [](const vmsg::Manage&) { return false; },
          [](const vmsg::IssueSetupCode&) { return false; },
          [](const vmsg::WakeOnLan&) { return false; },
      },
      static_cast<const ViewerMsg::variant&>(msg));
}

asio::awaitable<void> Relay::Impl::serve_viewer_request(std::shared_ptr<Link> link, vmsg::Connect connect) {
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
  base::log::info(LOG, "viewer {} asks for {} as {}", short_id(req->id), rec->number, base::quoted_for_log(req->name));
  if (rec->control) send_connect_request(rec, req);
  rt::spawn(executor(), consent_deadline(req));

  for (;;) {
    auto msg = co_await read_viewer_msg(link->stream());
    if (!msg || req->finished || !on_viewer_msg(req, *msg)) break;
  }
  finish(req, std::nullopt, true);
  forget(link);
}

asio::awaitable<void> Relay::Impl::serve_manage(std::shared_ptr<Link> link) {
  for (;;) {
    // An action connection that has nothing more to ask goes, rather than hold its socket for ever.
    auto msg = co_await rt::with_timeout(timings().manage_idle, read_viewer_msg(link->stream()));
    if (!msg || !*msg) break;
    auto answer = on_manage_msg(**msg);
    if (!answer) break;
    send_viewer(link, *answer);
  }
  forget(link);
}

std::optional<RelayEvent> Relay::Impl::on_manage_msg(const ViewerMsg& msg) {
  using Answer = std::optional<RelayEvent>;
  return std::visit(
      base::Overload{
          [&](const vmsg::IssueSetupCode&) { return Answer(vev::SetupCode{add_setup_code(fresh_setup_code())}); },
          [&](const vmsg::WakeOnLan& wake) { return Answer(vev::Done{wake_device(wake.device, wake.mac)}); },
          [](const vmsg::Connect&) { return Answer(); },
          [](const vmsg::Attach&) { return Answer(); },
          [](const vmsg::Manage&) { return Answer(); },
          [](const vmsg::Chat&) { return Answer(); },
          [](const vmsg::Sound&) { return Answer(); },
          [](const vmsg::Elevate&) { return Answer(); },
          [](const vmsg::PrepareRestart&) { return Answer(); },
          [](const vmsg::RegisterRequest&) { return Answer(); },
          [](const vmsg::Leave&) { return Answer(); },
      },
      static_cast<const ViewerMsg::variant&>(msg));
}

bool Relay::Impl::wake_device(std::string_view device, const proto::MacAddress& mac) {
  auto rec = host_of_device(device);
  if (!rec || !rec->control) return false;
  send_host(rec->control, proto::relay::WakeOnLan{mac});
  return true;
}

}  // namespace peers
