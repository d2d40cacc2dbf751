// `serve` as a child process: the address line, answering on it, stopping on a signal with the
// poller's lock released, addresses that cannot be listened on, and the browser opener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <fstream>
#include <regex>

#include "cli_fixture.h"
#include "support/h2_frames.h"
#include "support/run.h"
#include "transfer.h"
#include "shutdown.h"

namespace {

using namespace std::chrono_literals;
using cli_test::Child;
using cli_test::CliTest;
using ::testing::HasSubstr;

class Serve : public CliTest {
 protected:
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", library(), "serve"});
    return std::make_unique<Child>(args, env, dir);
  }

  // The port of a "running at" line for `host` ("127.0.0.1", "[::1]"); 0 when the line is not so.
  static int port_of(const std::string& line, const std::string& host) {
    std::smatch m;
    std::regex re("larkspindle is running at http://" + std::regex_replace(host, std::regex(R"([\[\].])"), R"(\$&)") +
                  ":([0-9]+)");
    if (!std::regex_match(line, m, re)) return 0;
    return std::stoi(m[1]);
  }

  static unsigned status_of(const std::string& url) {
    auto get = [url]() -> boost::asio::awaitable<unsigned> {
      transfer::Transfers transfers(co_await boost::asio::this_coro::executor);
      transfer::Request request;
      request.url = url;
      request.timeout = core::Duration::seconds(10);
      auto r = co_await transfers.perform(std::move(request));
      co_return r ? r->status : 0;
    };
    return support::run(get());
  }

  // Whether another process could take the poller's lock now.
  bool poller_lock_free() const {
    int fd = ::open((library() + ".poller.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  void fake_opener(const std::string& script) {
    std::filesystem::create_directories(dir / "bin");
    auto path = dir / "bin" / "xdg-open";
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
  }
};

TEST_F(Serve, AnswersThenStopsOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto child = start({"--port", "0"});
    auto line = child->read_line(30s);
    ASSERT_TRUE(line);
    int port = port_of(*line, "127.0.0.1");
    ASSERT_GT(port, 0) << *line;
    EXPECT_EQ(status_of("http://127.0.0.1:" + std::to_string(port) + "/api/sidebar"), 200u);
    // The poller of this process holds the lock while it runs.
    for (int i = 0; i < 100 && poller_lock_free(); ++i) ::usleep(50'000);
    EXPECT_FALSE(poller_lock_free());

    child->signal(sig);
    auto done = child->wait(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_EQ(done->out, "");  // nothing after the address line
    EXPECT_EQ(done->err, "");
    EXPECT_TRUE(poller_lock_free());
  }
}

// A client that takes nothing of its answer (its HTTP/2 window never opens) holds the end of
// the process up for a few seconds at most.
TEST_F(Serve, StopsInSecondsWhateverAClientDoes) {
  namespace f = h2_frames;
  auto child = start({"--port", "0"});
  auto line = child->read_line(30s);
  ASSERT_TRUE(line);
  const int port = port_of(*line, "127.0.0.1");
  ASSERT_GT(port, 0) << *line;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  const auto ask = f::preface({{f::kInitialWindowSize, 0}}) + f::request(1, "GET", "/api/settings", port, true);
  boost::asio::write(socket, boost::asio::buffer(ask));
  // Its answer's header arrives; the body waits for a window that never opens.
  std::string received;
  const auto answered = [&] {
    const auto frames = f::parse(received);
    return std::any_of(frames.begin(), frames.end(), [](const f::Frame& fr) { return fr.type == f::headers; });
  };
  for (int i = 0; i < 100 && !answered(); ++i) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, std::size_t(n));
  }
  ASSERT_TRUE(answered());

  const auto signalled = std::chrono::steady_clock::now();
  child->signal(SIGTERM);
  auto done = child->wait(20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 12s);
}

TEST_F(Serve, Ipv6Loopback) {
  auto child = start({"--host", "::1", "--port", "0"});
  auto line = child->read_line(30s);
  ASSERT_TRUE(line);
  int port = port_of(*line, "[::1]");
  ASSERT_GT(port, 0) << *line;
  EXPECT_EQ(status_of("http://[::1]:" + std::to_string(port) + "/api/sidebar"), 200u);
  child->signal(SIGTERM);
  auto done = child->wait(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
}

TEST_F(Serve, AddressInUse) {
  namespace net = boost::asio::ip;
  boost::asio::io_context io;
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    net::tcp::acceptor taken(io, net::tcp::endpoint(net::make_address(host), 0));
    std::string port = std::to_string(taken.local_endpoint().port());
    auto r = larkspindle({"serve", "--host", host, "--port", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: could not listen on " + std::string(host) + ":" + port + ": Address already in use\n");
  }
}

TEST_F(Serve, OpensTheBrowserOnItsAddress) {
  fake_opener("printf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"");
  auto child = start({"--port", "0", "--open"});
  auto line = child->read_line(30s);
  ASSERT_TRUE(line);
  ASSERT_GT(port_of(*line, "127.0.0.1"), 0);
  std::string opened;
  for (int i = 0; i < 200 && opened.empty(); ++i, ::usleep(50'000))
    std::ifstream(dir / "bin" / "opened") >> opened;
  EXPECT_EQ("larkspindle is running at " + opened, *line);
  child->signal(SIGINT);
  auto done = child->wait(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->err, "");
}

TEST_F(Serve, FailingOpenerIsAWarningOnly) {
  fake_opener("exit 3");
  auto child = start({"--port", "0", "--open"});
  auto line = child->read_line(30s);
  ASSERT_TRUE(line);
  int port = port_of(*line, "127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string& err = child->err(10s, 60);
  EXPECT_THAT(err, HasSubstr("WARN larkspindle::cli: could not open a browser"));
  EXPECT_THAT(err, HasSubstr("error=xdg-open exited with status 3"));
  EXPECT_EQ(status_of("http://127.0.0.1:" + std::to_string(port) + "/api/sidebar"), 200u);
  child->signal(SIGTERM);
  auto done = child->wait(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
}

TEST_F(Serve, SignalWhileTheOpenerIsBusy) {
  fake_opener("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 600");
  auto child = start({"--port", "0", "--open"});
  ASSERT_TRUE(child->read_line(30s));
  pid_t opener = 0;
  for (int i = 0; i < 200 && opener == 0; ++i, ::usleep(50'000)) std::ifstream(dir / "bin" / "pid") >> opener;
  ASSERT_GT(opener, 0);
  child->signal(SIGTERM);
  auto done = child->wait(30s);
  ::kill(opener, SIGKILL);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
}

// Out of descriptors, the server says so in its log, keeps the connections it has, and accepts
// again once some have gone.
TEST_F(Serve, RunningOutOfDescriptorsIsLoggedAndOutlived) {
#if defined(__SANITIZE_ADDRESS__)
  // Out of descriptors, the sanitizers' own memory probe (a pipe) fails, and the vptr check
  // then reports any object as invalid and stops the program. Run by the unsanitized build of
  // the suites (`make bench`).
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  auto child = start({"--port", "0"});
  auto line = child->read_line(30s);
  ASSERT_TRUE(line);
  const int port = port_of(*line, "127.0.0.1");
  ASSERT_GT(port, 0) << *line;
  const rlimit few{40, 40};
  ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    held.push_back(fd);
  }
  const std::string& err = child->err(10s, 80);
  EXPECT_THAT(err, HasSubstr("ERROR larkspindle::server: accept error: Too many open files"));
  for (int fd : held) ::close(fd);
  EXPECT_EQ(status_of("http://127.0.0.1:" + std::to_string(port) + "/api/sidebar"), 200u);

  child->signal(SIGTERM);
  auto done = child->wait(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
}

}  // namespace
