#pragma once

// The task of one running command: pumps its output, sees its end, and finishes with one Exit. A
// cancelled command's job is terminated (Exit -1); one that ended by itself leaves what it started in
// the background running (its job detached) and reports its code.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/outgoing.hpp"
#include "command/command_child.hpp"
#include "command/pump.hpp"
#include "proto/agent_msg.hpp"
#include "runtime/cancellation.hpp"

namespace platform {
class Job;
}

namespace agent::command {

struct JobTaskArgs {
  std::uint32_t id = 0;
  CommandChild child;
  std::shared_ptr<platform::Job> job;
  rt::CancellationToken token;
  FrameSender outgoing;
  std::string label;  // quoted for the log already
  std::chrono::milliseconds drain = OUTPUT_DRAIN;
  unsigned code_page = 0;
};

asio::awaitable<void> run_command_job(JobTaskArgs args);

// Waits for room in the normal queue; dropped when the queue has closed.
asio::awaitable<void> send_command_reply(FrameSender outgoing, proto::CommandMsg msg);

}  // namespace agent::command
