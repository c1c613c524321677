#pragma once

// A desktop whose parts write what they are asked into one log, with the answers a test chooses.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop.hpp"

namespace helper::testing {

struct FakeDesktopState {
  std::vector<std::string> log;
  bool indicator_fails = false;
  std::string indicator_error = "no display";
  bool privacy_fails = false;
  bool input_fails = false;
  bool lock_works = true;
  bool lock_answers = true;  // the input part answers a lock request at once, through its events
  bool clipboard = true;
  DesktopEvents input_events;
  DisconnectCallback indicator_disconnect;
  GoneCallback indicator_gone;
  GoneCallback privacy_gone;
  ClipboardCallback clipboard_change;
  std::optional<CaptureOutbox> capture_outbox;
};

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(std::shared_ptr<FakeDesktopState> state) : s_(std::move(state)) {}

  Started<ScreenCapturer> start_screen_capture(CaptureOutbox outbox) override {
    s_->capture_outbox = std::move(outbox);
    struct Capture : ScreenCapturer {
      std::shared_ptr<FakeDesktopState> s;
      void send(CaptureCommand c) override {
        static const char* names[] = {"Start",           "Stop",          "AddCredits", "SetRate",
                                      "RequestKeyframe", "SelectMonitor", "Quit"};
        s->log.push_back(std::string("capture ") + names[c.index()]);
      }
    };
    auto c = std::make_unique<Capture>();
    c->s = s_;
    return c;
  }
  Started<InputInjector> start_input(DesktopEvents events) override {
    if (s_->input_fails) return std::unexpected(std::string("no input"));
    s_->input_events = std::move(events);
    struct Input : InputInjector {
      std::shared_ptr<FakeDesktopState> s;
      void send_input_event(proto::InputMsg) override { s->log.push_back("input event"); }
      void request_input_lock(bool on) override {
        s->log.push_back(on ? "lock on" : "lock off");
        if (s->lock_answers) s->input_events(desktop_event::LockAnswer{on && s->lock_works});
      }
    };
    auto i = std::make_unique<Input>();
    i->s = s_;
    return i;
  }
  Started<Clipboard> start_clipboard(std::size_t, ClipboardCallback on_change) override {
    if (!s_->clipboard) return std::unexpected(std::string("no clipboard"));
    s_->clipboard_change = std::move(on_change);
    struct Clip : Clipboard {
      std::shared_ptr<FakeDesktopState> s;
      ~Clip() override { s->log.push_back("clipboard closed"); }
      void set_enabled(bool on) override { s->log.push_back(on ? "clipboard on" : "clipboard off"); }
      void set_text(std::string text) override { s->log.push_back("clipboard text " + text); }
    };
    auto c = std::make_unique<Clip>();
    c->s = s_;
    return c;
  }
  Started<Indicator> start_indicator(DisconnectCallback on_disconnect, GoneCallback on_gone) override {
    s_->log.push_back("indicator start");
    if (s_->indicator_fails) return std::unexpected(s_->indicator_error);
    s_->indicator_disconnect = std::move(on_disconnect);
    s_->indicator_gone = std::move(on_gone);
    struct Ind : Indicator {
      std::shared_ptr<FakeDesktopState> s;
      ~Ind() override { s->log.push_back("indicator closed"); }
      void set_viewers(const std::vector<std::string>& names, bool attention) override {
        s->log.push_back("indicator " + joined(names) + (attention ? " alert" : " quiet"));
      }
    };
    auto i = std::make_unique<Ind>();
    i->s = s_;
    return i;
  }
  Started<PrivacyScreen> start_privacy(DisconnectCallback, GoneCallback on_gone) override {
    s_->log.push_back("privacy start");
    if (s_->privacy_fails) return std::unexpected(std::string("no composite"));
    s_->privacy_gone = std::move(on_gone);
    struct Priv : PrivacyScreen {
      std::shared_ptr<FakeDesktopState> s;
      ~Priv() override { s->log.push_back("privacy closed"); }
      void set_viewers(const std::vector<std::string>& names, bool locked) override {
        s->log.push_back("privacy " + joined(names) + (locked ? " locked" : " unlocked"));
      }
    };
    auto p = std::make_unique<Priv>();
    p->s = s_;
    return p;
  }

 private:
  std::shared_ptr<FakeDesktopState> s_;
};

}  // namespace helper::testing
