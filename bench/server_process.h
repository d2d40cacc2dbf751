#pragma once
// The server under benchmark: `larkspindle serve` in a process of its own on 127.0.0.1 port 0,
// and its resident memory as /proc reports it.
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

namespace bench {

// A flood of connections needs every descriptor the hard limit allows.
inline void raise_file_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// What a benchmark that floods a served library starts from: its arguments (seconds, the
// program, the library maker, each with its default) and a library made in a temporary folder
// of its own, which the benchmark removes.
struct FloodSetup {
  int seconds;
  std::string program;
  std::filesystem::path dir;
  std::string library;
};

inline std::optional<FloodSetup> flood_setup(int argc, char** argv, const char* name, const char* program,
                                        const char* make_library) {
  FloodSetup f{argc > 1 ? std::atoi(argv[1]) : 20, argc > 2 ? argv[2] : program, {}, {}};
  const std::string maker = argc > 3 ? argv[3] : make_library;
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_file_limit();
  std::string tmpl = std::string("/tmp/larkspindle-") + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  f.dir = tmpl;
  f.library = (f.dir / "library.db").string();
  if (std::system((maker + " " + f.library + " > /dev/null").c_str()) != 0) return std::nullopt;
  return f;
}

struct Child {
  pid_t pid = -1;
  std::string base;  // "http://127.0.0.1:<port>"
  std::uint16_t port = 0;
};

inline Child spawn_server(const std::string& program, const std::string& library) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("LARKSPINDLE_LOG", "error", 1);
    ::execl(program.c_str(), "larkspindle", "--db", library.c_str(), "serve", "--host", "127.0.0.1",
            "--port", "0", static_cast<char*>(nullptr));
    std::perror("exec");
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((http://127\.0\.0\.1:([0-9]+)))"))) {
    std::fprintf(stderr, "the server did not start: %s\n", line.c_str());
    std::exit(1);
  }
  return Child{pid, m[1], static_cast<std::uint16_t>(std::stoi(m[2]))};
}

struct Memory {
  long rss_kb = 0, hwm_kb = 0;
};

inline int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return -1;
}

inline Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> m.rss_kb;
    else if (key == "VmHWM:") status >> m.hwm_kb;
    else status.ignore(1 << 12, '\n');
  }
  return m;
}

// Samples the resident size every 50 ms while it lives and keeps the largest.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), memory_of(pid).rss_kb);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

inline double mb(long kb) { return kb / 1024.0; }

// One request on a fresh connection, sent as `request` (which asks to close), answered whole
// within 10 s with the status `status`; its time in milliseconds, or -1.
inline double timed_request(std::uint16_t port, const std::string& request, const std::string& status) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return -1;
  asio::write(s, asio::buffer(request), ec);
  std::string got;
  std::array<char, 4096> buf;
  pollfd p{s.native_handle(), POLLIN, 0};
  while (!ec) {
    const auto left = std::chrono::seconds(10) - (Clock::now() - start);
    if (left <= Clock::duration::zero() ||
        ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0)
      return -1;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
  }
  if (!got.starts_with("HTTP/1.1 " + status)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One GET answered with 200 (see timed_request).
inline double timed_get(std::uint16_t port, const std::string& path) {
  return timed_request(port,
                       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n",
                       "200");
}

// What a shell command prints on its standard output (and whatever it sends there).
inline std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

}  // namespace bench
