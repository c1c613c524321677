#pragma once

#include <cstddef>

namespace platform {

// What a read that never waits found.
enum class ReadStatus { Data, End, NotReady };

struct ReadOutcome {
  ReadStatus status = ReadStatus::NotReady;
  std::size_t size = 0;
};

}  // namespace platform
