#include "testing/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd_write.hpp"

extern char** environ;

namespace vtest {

namespace {

std::vector<char*> argv_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

int code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  auto args = argv_of(argv);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  out_ = out_pipe[0];
  in_ = in_pipe[1];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0];
  }
}

Child::~Child() {
  end();
  close_stdin();
  if (out_ >= 0) ::close(out_);
}

bool Child::write_stdin(std::string_view bytes) {
  if (in_ < 0) return bytes.empty();
  return base::write_all(in_, bytes).has_value();
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int Child::exit_code() const { return pid_ > 0 ? -1 : code_of(status_); }

std::string Child::end_status() const {
  if (pid_ > 0 || status_ == -1) return "";
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "exit status " + std::to_string(code_of(status_));
}

void Child::terminate() const {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void Child::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, &status_, 0);
  pid_ = -1;
}

Child::Read Child::read_some(std::chrono::milliseconds limit) {
  pollfd p{out_, POLLIN, 0};
  if (limit.count() <= 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Read::TimedOut;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    output_ended_ = true;
    return Read::End;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  return Read::Data;
}

std::optional<std::string> Child::wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (std::size_t end; (end = output_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      std::string_view line(output_.data() + scanned_, end - scanned_);
      if (line.starts_with(prefix)) {
        std::string found(line);
        scanned_ = end + 1;
        return found;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (read_some(left) != Read::Data) return std::nullopt;
  }
}

std::string Child::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Read r;
  do {
    r = read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  } while (r == Read::Data);
  if (pid_ > 0) {
    if (r == Read::End) {  // its output is closed: it is exiting
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    } else {
      ADD_FAILURE() << "child still running after its time";
      end();
    }
  }
  return output_;
}

ProcessOutput run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds limit) {
  ProcessOutput result;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto args = argv_of(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    return result;
  }
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  int in_fd = input.empty() ? (::close(in_pipe[1]), -1) : in_pipe[1];
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(p, 3, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0 && p[2].revents != 0) {
      const ssize_t n = ::write(in_fd, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (in_fd >= 0) ::close(in_fd);
  if (timed_out) {
    ADD_FAILURE() << argv[0] << " still running after its time";
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = timed_out ? -1 : code_of(status);
  return result;
}

ProcessOutput run_python(std::string_view script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-I", "-c", std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

std::expected<std::string, std::string> xvfb_display(Child& xvfb, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line = xvfb.wait_for_line("", left);
    if (!line) break;
    if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) return ":" + *line;
  }
  std::string printed = xvfb.output();
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  if (xvfb.output_ended()) {
    (void)xvfb.finish();
    return std::unexpected("Xvfb ended with " + xvfb.end_status() + " before it named a display, " +
                           (printed.empty() ? "printing nothing" : "printing: " + printed));
  }
  const std::string within = " in " + std::to_string(limit.count()) + " ms";
  if (printed.empty()) return std::unexpected("Xvfb printed nothing" + within);
  return std::unexpected("Xvfb printed no display" + within + ", only: " + printed);
}

std::expected<std::string, std::string> use_xvfb_display(Child& xvfb) {
  auto display = xvfb_display(xvfb);
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  return display;
}

}  // namespace vtest
