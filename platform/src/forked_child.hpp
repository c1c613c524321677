#pragma once

// What every process forked by the platform layer does first, between fork and exec or _exit. Only
// async-signal-safe calls: the parent has other threads.

#include <signal.h>

namespace platform {

// Every disposition back to the default and nothing blocked: a disposition of SIG_IGN (the agent ignores
// SIGPIPE), the parent's handlers and its signal mask would otherwise carry over.
inline void reset_signals_in_child() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace platform
