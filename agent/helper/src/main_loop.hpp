#pragma once

// The helper's main loop over a connected pipe and a desktop.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop.hpp"
#include "helper_core.hpp"
#include "helper_texts.hpp"
#include "runtime/queue.hpp"

namespace helper {

using Pipe = asio::local::stream_protocol::socket;

// An agent message, or the text of invalid data after which nothing more comes.
using InboxItem = std::variant<proto::AgentToHelper, std::string>;
inline constexpr std::size_t PIPE_INBOX_CAPACITY = 8;
inline constexpr std::size_t CAPTURE_OUTBOX_CAPACITY = 8;

// The next message from the agent: a message, the text of invalid data, or nothing once the pipe has ended.
asio::awaitable<std::optional<InboxItem>> read_agent_message(std::shared_ptr<Pipe> pipe);

// Reads the agent's messages into `inbox` until the pipe ends (the inbox then closes) or carries invalid data.
asio::awaitable<void> read_agent_pipe(std::shared_ptr<Pipe> pipe, rt::AsyncQueue<InboxItem>::Sender inbox);

// The loop over a connected pipe; its end as the process reports it.
asio::awaitable<LoopResult> run_helper_loop(std::shared_ptr<Pipe> pipe, std::shared_ptr<Desktop> desktop,
                                            CoreSettings settings = {});

// Connects to the pipe at `path` (one attempt), then runs the loop.
asio::awaitable<LoopResult> run_helper(std::string path, std::shared_ptr<Desktop> desktop, CoreSettings settings);

// run_helper on a single-threaded runtime on the calling thread.
LoopResult run_helper_on_this_thread(const std::string& path, std::shared_ptr<Desktop> desktop, CoreSettings settings);

// The process-wide product name the windows show: set once, "Pelloquarden" until then.
void set_display_name(std::string name);
std::string display_name();

}  // namespace helper
