#pragma once
// Runs the built `larkspindle` as a child process with a chosen environment, capturing its
// standard output and standard error.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli_test {

using Env = std::map<std::string, std::string>;

struct Finished {
  int status = -1;  // exit status; 128 + n when ended by signal n
  std::string out;
  std::string err;
};

// The program under test.
std::string binary();

// How a child starts: which program (empty: the program under test), and whether the test
// writes its standard input (otherwise it reads /dev/null).
struct Spawn {
  std::string program;
  bool stdin_pipe = false;
};

// A child that runs until it exits; killed (SIGKILL) and reaped when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd, Spawn how = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output (without its line feed); none at its end or after the
  // time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void signal(int sig) const;
  // With Spawn::stdin_pipe: writes to the child's standard input, or ends it.
  void write_stdin(std::string_view text);
  void close_stdin();
  // Waits for the exit and collects the rest of both streams; none after the time-out.
  std::optional<Finished> wait(std::chrono::milliseconds timeout);
  // Standard error read so far (waits up to `timeout` for more to arrive while it has less than
  // `at_least` bytes).
  const std::string& err(std::chrono::milliseconds timeout = {}, std::size_t at_least = 0);

 private:
  bool pump(std::chrono::milliseconds timeout);  // false when nothing more can come
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// Runs to completion (at most 60 seconds), standard input empty.
Finished run(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd);

}  // namespace cli_test
