#pragma once

// The link between an agent connection and the one screen session that all viewers share.
//
// A connection joins once its session starts and keeps the ScreenViewer for the whole session; every
// call posts to the screen session and never waits. The screen session cancels the viewer's token when
// the local user disconnects everybody.

#include <memory>
#include <string>
#include <string_view>

#include "agent/outgoing.hpp"
#include "proto/agent_msg.hpp"
#include "runtime/cancellation.hpp"

namespace agent {

class ScreenViewer {
 public:
  virtual ~ScreenViewer() = default;

  // Cancelled by the screen session to end this connection (disconnect-all).
  virtual rt::CancellationToken token() const = 0;
  // Every VideoMsg from the viewer.
  virtual void control(proto::VideoMsg msg) = 0;
  // Every InputMsg from the viewer.
  virtual void input(proto::InputMsg event) = 0;
  // Every clipboard text from the viewer.
  virtual void clipboard(std::string text) = 0;
  // Releases whatever the viewer still holds, then leaves. Called once, when the session ends.
  virtual void release() = 0;
};

class ScreenSessionHandle {
 public:
  virtual ~ScreenSessionHandle() = default;

  // Announces a viewer under `name`; `frames` is its connection's normal queue.
  virtual std::unique_ptr<ScreenViewer> join(std::string_view name, FrameSender frames) = 0;
};

// A screen session that shows nothing: viewers join and leave, and what they send is dropped.
[[nodiscard]] std::shared_ptr<ScreenSessionHandle> no_screen_session();

}  // namespace agent
