#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtest {

// A child process with stdout and stderr on one pipe and stdin on another that stays open until
// close_stdin(), so that servers reading their stdin keep running. Ended by its pid when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until a line starts with `prefix` and returns that line; nullopt at end of output or
  // when `limit` passes (a guard, not a timing).
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Writes to the child's standard input; false once it is closed.
  bool write_stdin(std::string_view bytes);
  void close_stdin();
  // Asks the process to end (SIGTERM) without waiting for it.
  void terminate() const;
  // Waits for the process to end and returns all of its output. Ends it by pid if `limit` passes.
  std::string finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit code once finish() has seen the process end; -1 before, or when a signal ended it.
  int exit_code() const;
  // How finish() saw the process end: "exit status N" or "signal N"; empty before.
  std::string end_status() const;
  pid_t pid() const { return pid_; }
  // Everything it has printed so far.
  const std::string& output() const { return output_; }
  // Whether its output has come to an end: it has ended, or is ending.
  bool output_ended() const { return output_ended_; }

 private:
  enum class Read { Data, End, TimedOut };
  Read read_some(std::chrono::milliseconds limit);
  void end();

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int status_ = -1;
  bool output_ended_ = false;
  std::string output_;
  std::size_t scanned_ = 0;
};

// How long an X server may take to start: long enough for a cold start on a loaded two-core machine (a guard,
// not a timing).
inline constexpr std::chrono::milliseconds XVFB_START_LIMIT = std::chrono::seconds(60);

// The display (":N") that an Xvfb started with "-displayfd 1" reports, skipping anything else it prints. Else
// why there is none: the server ended (and how), or printed nothing, or printed no display (and what) within
// `limit`.
std::expected<std::string, std::string> xvfb_display(Child& xvfb, std::chrono::milliseconds limit = XVFB_START_LIMIT);
// The same, and made the display of this process.
std::expected<std::string, std::string> use_xvfb_display(Child& xvfb);

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program could not start or a signal ended it
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` (looked up on PATH) with `input` on its standard input and waits for it to end.
ProcessOutput run_process(const std::vector<std::string>& argv, std::string_view input = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs Debian's Python (which sees the python3-* packages) with `script` and `args` in sys.argv[1:].
ProcessOutput run_python(std::string_view script, const std::vector<std::string>& args = {});

}  // namespace vtest
