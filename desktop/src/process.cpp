/*
 * Starts a program with posix_spawnp, its standard input on /dev/null and its two outputs on
 * pipes. It then reads both pipes until each ends, and only then waits for the program and turns
 * its status into a number. Fd owns one descriptor and closes it at most once; Pipe pairs a read
 * end with a write end.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace process {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
};

core::Result<Pipe, std::string> make_pipe() {
  int fds[2];
  // The pipe ends are close-on-exec so they don't leak into other programs; the child still gets
  // its copies, because dup2 clears that flag on the new descriptor.
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::unexpected(std::string(std::strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Reads both pipes to their end, whichever the program writes first.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  char buf[4096];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    // poll ignores an entry whose descriptor is -1, so a pipe that has ended drops out while the
    // other is still read.
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Fd* pipes[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->get() < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A read of 0 (end of file), or a failure other than EINTR, closes that end; the loop ends
      // once both ends are closed.
      ssize_t n = ::read(pipes[i]->get(), buf, sizeof buf);
      if (n > 0)
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        pipes[i]->reset();
    }
  }
}

}  // namespace

core::Result<Ended, std::string> run(const std::string& program, const std::vector<std::string>& args) {
  auto out = make_pipe();
  if (!out) return core::unexpected(std::move(out).error());
  auto err = make_pipe();
  if (!err) return core::unexpected(std::move(err).error());

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return core::unexpected(std::string(std::strerror(rc)));
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // In the child this closes everything above standard error, including the original pipe ends
  // once they have been duplicated.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::unexpected(program + ": " + std::strerror(rc));

  // The parent closes its write ends so that drain sees end of file once the program closes its
  // own copies.
  out->write.reset();
  err->write.reset();
  Ended ended;
  // Draining comes before waitpid because a program that fills a pipe would otherwise block
  // forever while this side waits for it.
  drain(out->read, err->read, ended.out, ended.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return core::unexpected(std::string(std::strerror(errno)));
  // A program ended by signal 9, for example, gives 128 + 9 = 137.
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

}  // namespace process
