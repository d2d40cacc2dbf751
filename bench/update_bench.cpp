// Peak memory of a desktop update: a release as large as a real one, served from disk over
// loopback by a process of its own, downloaded, checked against its minisign signature and
// installed over two program files. Each size runs in a fresh process, so that each peak is
// its own. Needs the minisign program.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "process.h"
#include "update.h"
#include "updater.h"
#include "ustar.h"

namespace {

namespace fs = std::filesystem;
// A decimal megabyte, used for archive sizes and for the reported figures.
constexpr std::uint64_t kMB = 1000 * 1000;
// The goal limits how far the update may raise the peak, not the total peak, so the same limit
// holds for the 174 MB and the 1000 MB archive.
constexpr double kGoalMB = 64;  // above the process's size before the update, whatever the archive's

double peak_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // On Linux ru_maxrss is in kilobytes of 1024 bytes, so 65536 becomes 65536 × 1024 / 1,000,000 ≈
  // 67.1 MB.
  return static_cast<double>(u.ru_maxrss) * 1024 / kMB;
}

// Program files do not compress: bytes from a fast generator, written a block at a time.
void write_archive(const fs::path& path, std::uint64_t desktop_size, std::uint64_t cli_size) {
  std::ofstream out(path, std::ios::binary);
  // An xorshift state must not be zero, since zero would stay zero and give an all-zero, highly
  // compressible file.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<char> block(1 << 20);
  auto member = [&](const std::string& name, std::uint64_t size) {
    out << desktop_test::ustar_header(name, size);
    for (std::uint64_t left = size; left > 0;) {
      // Every pass refills the whole 1 MiB block, including the last pass of a member, which uses
      // only part of it.
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(block.data() + i, &state, 8);
      }
      // Only the last piece of a member is shorter than the block.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // Pads the member to a 512-byte boundary. For 30,000,000 bytes the remainder is 384, so 128
    // zeros follow. The outer % 512 gives 0 rather than 512 for an exact multiple.
    out << std::string((512 - size % 512) % 512, '\0');
  };
  member("larkspindle-desktop", desktop_size);
  member("larkspindle-cli", cli_size);
  // Two zero blocks mark the end of the ustar archive.
  out << std::string(1024, '\0');
}

std::string base64_of_file(const fs::path& p) {
  // -w0 keeps the encoded signature on one line, so it can sit inside a JSON string.
  auto ran = process::run("base64", {"-w0", p.string()});
  if (!ran || ran->status != 0) throw std::runtime_error("base64 failed");
  return ran->out;
}

void must(const std::string& program, const std::vector<std::string>& args) {
  auto ran = process::run(program, args);
  // The message carries the program's stderr, or the launch error when the program could not be
  // run at all.
  if (!ran || ran->status != 0) throw std::runtime_error(program + " failed: " + (ran ? ran->err : ran.error()));
}

// Serves the files of `dir` by name, one request a connection, from disk; returns its pid.
pid_t serve(const fs::path& dir, int listener) {
  // The child never returns and loops until run_one kills it. The parent gets the child's pid.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    char req[4096];
    ssize_t n = ::recv(c, req, sizeof req - 1, 0);
    std::string line(req, n > 0 ? static_cast<std::size_t>(n) : 0);
    // A request line such as "GET /release.tar HTTP/1.1" gives "/release.tar": the first four
    // characters are skipped, and the path ends at the next space.
    std::string path = line.substr(4, line.find(' ', 4) - 4);
    // filename() keeps only the last component, so only files directly in dir can be opened.
    fs::path file = dir / fs::path(path).filename();
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
      std::string a = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, a.data(), a.size(), 0);
    } else {
      struct stat st{};
      ::fstat(fd, &st);
      // Content-Length comes from fstat, and sendfile moves the body from the file to the socket
      // without a buffer in this process.
      std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
      (void)::send(c, a.data(), a.size(), 0);
      off_t at = 0;
      // sendfile may send less than asked; it advances `at` itself, and the loop stops on an error
      // or a zero return.
      while (at < st.st_size)
        if (::sendfile(c, fd, &at, static_cast<std::size_t>(st.st_size - at)) <= 0) break;
      ::close(fd);
    }
    ::close(c);
  }
}

int run_one(std::uint64_t archive_mb) {
  // The pid in the name keeps the two size runs, each in its own process, from sharing a
  // directory.
  fs::path dir = fs::temp_directory_path() / ("larkspindle-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "served");
  fs::create_directories(dir / "installed");
  std::ofstream(dir / "installed" / "larkspindle-desktop") << "old desktop";
  std::ofstream(dir / "installed" / "larkspindle-cli") << "old cli";

  const std::uint64_t cli = 30 * kMB;
  // The whole archive is archive_mb MB of content: for 174 the desktop file gets 144,000,000 bytes
  // and the CLI 30,000,000, plus headers and padding.
  write_archive(dir / "served" / "release.tar", archive_mb * kMB - cli, cli);
  // -W writes the secret key without a password, and -f overwrites any existing key files.
  must("minisign", {"-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
  must("minisign", {"-S", "-s", (dir / "key.sec").string(), "-m", (dir / "served" / "release.tar").string(), "-t",
                    "larkspindle release 0.1.59"});
  // minisign writes the signature next to the message. Moving it out of the served directory
  // leaves its base64 in latest.json as the only copy the updater sees.
  fs::rename(dir / "served" / "release.tar.minisig", dir / "release.minisig");

  // SOCK_CLOEXEC keeps the listener out of programs started by exec. The forked server still
  // inherits it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left 0, so bind takes a free port, which getsockname then reads back into `at`.
  socklen_t len = sizeof at;
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 16);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  // Both Linux platforms get the same URL and signature, so the run does not depend on which one
  // the updater picks.
  std::ofstream(dir / "served" / "latest.json")
      << R"({"version":"0.1.59","platforms":{"linux-x86_64":{"url":")" << base << R"(/release.tar","signature":")"
      << base64_of_file(dir / "release.minisig") << R"("},"linux-aarch64":{"url":")" << base
      << R"(/release.tar","signature":")" << base64_of_file(dir / "release.minisig") << R"("}}})";
  // The socket already listens, so connections made before the child reaches accept wait in the
  // backlog.
  pid_t server = serve(dir / "served", listener);

  desktop::AppConfig config = *desktop::AppConfig::built_in();
  config.updater.endpoint = base + "/latest.json";
  std::ifstream pub(dir / "key.pub");
  config.updater.pubkey = *signature::parse_public_key(std::string(std::istreambuf_iterator<char>(pub), {}));
  update::Updater updater(config, dir / "installed");

  // ru_maxrss is a high-water mark. Reading it just before the update makes peak - before the
  // amount the update alone raised it.
  const double before = peak_mb();
  auto started = std::chrono::steady_clock::now();
  // No stop is ever requested, so the install runs to completion.
  std::stop_source stop;
  auto installed = update::install_newer(updater, stop.get_token());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double peak = peak_mb();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  bool whole = fs::file_size(dir / "installed" / "larkspindle-desktop") == archive_mb * kMB - cli;
  fs::remove_all(dir);
  // installed holds either an error or whether an update was installed; false, an error or a short
  // file all count as failure.
  if (!installed || !*installed || !whole) {
    std::printf("update of a %llu MB archive: FAILED %s\n", static_cast<unsigned long long>(archive_mb),
                installed ? "" : installed.error().c_str());
    return 1;
  }
  std::printf("update of a %4llu MB archive: peak %6.1f MB, %5.1f MB above the %5.1f MB before it (goal: under %.0f MB above), %.1f s\n",
              static_cast<unsigned long long>(archive_mb), peak, peak - before, before, kGoalMB, seconds);
  // The process exits 0 only when the rise stays under the goal.
  return peak - before < kGoalMB ? 0 : 1;
}

}  // namespace

int main() {
  int failed = 0;
  for (std::uint64_t mb : {174, 1000}) {
    // The flush keeps buffered output from being printed again by the child.
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      int rc = run_one(mb);
      std::fflush(stdout);
      // _Exit skips destructors and exit handlers, so the child flushes its own output first.
      std::_Exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed, or exited with anything but 0, counts as a failure.
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return failed ? 1 : 0;
}
