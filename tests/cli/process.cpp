/*
 * Runs a program as a child process with pipes on its standard output and standard error, and
 * optionally its standard input, and reads those pipes while it runs. The constructor wires the
 * pipes through posix_spawn file actions. pump is the only reader: read_line, err and wait all
 * call it, and it appends to out_ and err_ and closes each pipe once it reaches end of file.
 * read_line takes lines out of out_, so lines already read don't appear in wait's Finished::out.
 * The destructor kills and reaps any child that wait hasn't seen exit.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace cli_test {

// The path is set by the build as a macro.
std::string binary() { return LARKSPINDLE_CLI_BINARY; }

namespace {

using Clock = std::chrono::steady_clock;

// Turns a waitpid status into one number: a normal exit gives its code, death by a signal gives
// 128 plus the signal (SIGKILL, 9, gives 137), and anything else gives -1.
int exit_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd, Spawn how) {
  int out[2], err[2], in[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends from leaking into the child; the dup2 actions below
  // give the child its own copies on 0, 1 and 2, which survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (how.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without a pipe, standard input is /dev/null, so a program that reads it gets end of file at
  // once instead of waiting.
  if (how.stdin_pipe) posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  // argv[0] doubles as the path to run; posix_spawn does no PATH search, so the program must be
  // given as a path.
  std::vector<std::string> argv_s{how.program.empty() ? binary() : how.program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only the entries in env are passed on; the child inherits nothing from the test's own
  // environment.
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The char pointers point into argv_s and env_s, which must stay alive until this call returns.
  int rc = posix_spawn(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (how.stdin_pipe) {
    ::close(in[0]);
    in_fd_ = in[1];
  }
  // The pipe descriptors are already stored, so the destructor closes them; pid_ = -1 stops it
  // from killing or waiting.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed");
  }
}

Child::~Child() {
  // status_ being set means wait already reaped the child; otherwise the child is killed and
  // reaped so no zombie is left.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  close_stdin();
}

void Child::write_stdin(std::string_view text) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that already ended must not end the test
  // write may take only part of the text, so the loop keeps going until all of it is written.
  while (in_fd_ >= 0 && !text.empty()) {
    auto n = ::write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to the child's standard input failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Waits once, up to the timeout, and reads at most 64 KiB from each ready pipe. A timeout or
// interrupted poll still returns true, and only having both pipes already closed returns false. A
// read of 0, or one that fails for a reason other than EINTR, closes that pipe and sets its
// descriptor to -1.
bool Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are returned before any more reading, so one pump can feed several calls.
    if (auto nl = out_.find('\n'); nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once output has reached its end, any text after the last line feed stays in out_ and shows
    // up in wait's Finished::out.
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pump(left);
  }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

const std::string& Child::err(std::chrono::milliseconds timeout, std::size_t at_least) {
  auto deadline = Clock::now() + timeout;
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The clamp keeps poll from getting a negative timeout, which would mean "wait forever"; a
    // zero timeout still makes one non-blocking read.
    pump(std::max(left, std::chrono::milliseconds(0)));
  } while (err_.size() < at_least && Clock::now() < deadline);
  return err_;
}

std::optional<Finished> Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = exit_status(raw);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Reading keeps a chatty child from blocking on a full pipe.
    if (out_fd_ >= 0 || err_fd_ >= 0)
      pump(std::min(left, std::chrono::milliseconds(10)));
    else
      ::usleep(10'000);
  }
  // What is still in the pipes; a process the child started may hold them open, so stop at
  // the first quiet moment instead of waiting for their end.
  for (;;) {
    // Stops once both pipes are closed or once a 100 ms pump brings in nothing new.
    std::size_t before = out_.size() + err_.size();
    if (out_fd_ < 0 && err_fd_ < 0) break;
    pump(std::chrono::milliseconds(100));
    if (out_.size() + err_.size() == before) break;
  }
  // The buffers stay in the Child after wait returns.
  return Finished{*status_, out_, err_};
}

// Uses the default Spawn: the program under test, with /dev/null on standard input.
Finished run(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd) {
  Child child(args, env, cwd);
  auto done = child.wait(std::chrono::seconds(60));
  if (!done) throw std::runtime_error("larkspindle did not finish within 60 seconds");
  return *done;
}

}  // namespace cli_test
