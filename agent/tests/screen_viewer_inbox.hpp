#pragma once

// What a viewer's connection receives from the screen session.

#include <string>
#include <utility>
#include <vector>

#include "agent/outgoing.hpp"
#include "proto/agent_msg.hpp"
#include "proto/frame.hpp"

namespace agent::screen::test {

// What a connection's normal queue received on Video and Clipboard, collected across polls.
struct ViewerInbox {
  OutgoingQueue::Receiver rx;
  std::vector<proto::VideoMsg> got;
  std::vector<std::string> clipboard_texts;
  void poll() {
    while (auto frame = rx.try_pop()) {
      if (frame->channel == proto::Channel::Clipboard) {
        if (auto msg = proto::decode_clipboard_msg(frame->payload)) {
          clipboard_texts.push_back(std::get<proto::clipboard::Text>(std::move(*msg)).text);
        }
        continue;
      }
      if (frame->channel != proto::Channel::Video) continue;
      if (auto msg = proto::decode_video_msg(frame->payload)) got.push_back(std::move(*msg));
    }
  }
  std::vector<std::string> clipboard() {
    poll();
    return clipboard_texts;
  }
  template <class T>
  std::vector<T> of() {
    poll();
    std::vector<T> out;
    for (const auto& m : got) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
};

}  // namespace agent::screen::test
