#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/io_error.hpp"

namespace base {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom: %s\n", os_error_text(errno).c_str());
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

bool random_bool() {
  // Coin flips are frequent (every fair race); draw 64 at a time per thread.
  thread_local std::uint64_t pool = 0;
  thread_local int left = 0;
  if (left == 0) {
    pool = random_u64();
    left = 64;
  }
  const bool bit = pool & 1;
  pool >>= 1;
  --left;
  return bit;
}

}  // namespace base
