// Restarting in place: the program's file is started again in this process, and nothing of
// the old program goes with it, neither its descriptors nor its children.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// This process's children (the web engine's helper processes, an opener still running).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (name) state ppid ...", where the name may hold anything, brackets too.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

bool reaped(pid_t pid) {
  pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Asks every child to end, gives them a moment, ends the rest, and reaps them all: the new
// program would never wait for children it did not start.
void end_children() {
  std::vector<pid_t> left = children();
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, reaped);
    if (!left.empty()) std::this_thread::sleep_for(10ms);
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Marks every descriptor but the standard three close-on-exec, whoever opened it (the web
// engine, the TLS library, accepted connections).
void close_all_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  while (dirent* e = ::readdir(fds)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(fds);
}

}  // namespace

std::string restart_process(const std::string& executable, char** argv) {
  end_children();
  close_all_on_exec();
  ::execv(executable.c_str(), argv);
  return std::strerror(errno);
}

}  // namespace platform
