#pragma once

// What a connection sends: frames already encoded for their channel, queued for the connection's writer.

#include <cstddef>
#include <cstdint>

#include "proto/frame.hpp"
#include "proto/wire.hpp"
#include "runtime/queue.hpp"

namespace agent {

struct OutgoingFrame {
  proto::Channel channel = proto::Channel::Control;
  proto::Bytes payload;
};

using OutgoingQueue = rt::AsyncQueue<OutgoingFrame>;
// A producer's end of a connection's normal queue (commands, files, the screen session).
using FrameSender = OutgoingQueue::Sender;

}  // namespace agent
