// Two `larkspindle serve` processes on two libraries, signed in to one account of the fake
// service running as a process of its own: a folder made in one shows in the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "api/support.h"
#include "cli/cli_fixture.h"

namespace {

using namespace std::chrono_literals;
using cli_test::Child;

const std::string kEmail = "reader@example.com";

class TwoServers : public cli_test::CliTest {
 protected:
  // The fake service as its own process; gives its port.
  unsigned short start_service() {
    const auto port_file = dir / "sync.port";
    service = std::make_unique<Child>(std::vector<std::string>{"--port-file", port_file.string()}, env, dir,
                                      cli_test::Spawn{.program = LARKSPINDLE_FAKE_SYNC_BINARY});
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    int port = 0;
    std::ifstream(port_file) >> port;
    return static_cast<unsigned short>(port);
  }

  // `serve` on its own library; gives its port once it runs.
  unsigned short serve(std::unique_ptr<Child>& child, const std::string& library) {
    child = std::make_unique<Child>(
        std::vector<std::string>{"--db", (dir / library).string(), "serve", "--port", "0"}, env, dir);
    auto line = child->read_line(30s);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+))"))) {
      ADD_FAILURE() << "serve did not start: " << line.value_or("") << child->err();
      return 0;
    }
    return static_cast<unsigned short>(std::stoi(m[1]));
  }

  static api_test::Reply post(unsigned short port, const std::string& path, const std::string& body) {
    return api_test::fetch(port, {.method = "POST", .path = path, .headers = {"Content-Type: application/json"},
                                  .body = body});
  }

  // Signs the server in through its own routes, with the code read from the fake.
  void sign_in(unsigned short server, unsigned short fake) {
    ASSERT_EQ(post(server, "/api/sync/login", R"({"email":")" + kEmail + R"("})").status, 204);
    auto code = api_test::fetch(fake, {.path = "/_fake/code?email=" + kEmail});
    ASSERT_EQ(code.status, 200);
    auto done = post(server, "/api/sync/login/finish", R"({"email":")" + kEmail + R"(","code":")" + code.body + R"("})");
    ASSERT_EQ(done.status, 204) << done.body;
  }

  // Waits until `pred` holds for the server's sidebar; false after `within`.
  template <class Pred>
  static bool sidebar_until(unsigned short port, Pred pred, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    do {
      if (pred(api_test::fetch(port, {.path = "/api/sidebar"}).body)) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  std::unique_ptr<Child> service, a, b;
};

}  // namespace

TEST_F(TwoServers, AFolderMadeInOneShowsInTheOther) {
  const auto fake = start_service();
  ASSERT_NE(fake, 0);
  env["LARKSPINDLE_SYNC_API"] = "http://127.0.0.1:" + std::to_string(fake);
  // Ticks of half a second and a pass at least every two: the shipped minute would make this
  // test wait that long for the other side's next pull.
  env["LARKSPINDLE_SYNC_TEST_INTERVALS"] = "500,2000,2000";
  const auto port_a = serve(a, "a.db");
  const auto port_b = serve(b, "b.db");
  ASSERT_NE(port_a, 0);
  ASSERT_NE(port_b, 0);
  sign_in(port_a, fake);
  sign_in(port_b, fake);
  // Both have made their first pass.
  for (auto port : {port_a, port_b})
    ASSERT_TRUE(sidebar_until(port, [&](const std::string&) {
      return api_test::fetch(port, {.path = "/api/sync"}).body.find(R"("pending":0)") != std::string::npos;
    }, 10s));

  api_test::RawClient events(port_b);
  events.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_b) + "\r\n\r\n");
  ASSERT_TRUE(events.read_until("\r\n\r\n", 5s));
  events.clear();

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(post(port_a, "/api/folders", R"({"name":"Travel"})").status, 201);
  EXPECT_TRUE(sidebar_until(port_b, [](const std::string& body) { return body.find("\"Travel\"") != std::string::npos; },
                            10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(events.read_until("resync", 5s)) << events.received();

  for (auto* child : {a.get(), b.get()}) {
    child->signal(SIGTERM);
    auto done = child->wait(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0);
    EXPECT_THAT(done->err, ::testing::Not(::testing::HasSubstr("sync failed")));
  }
}

TEST_F(TwoServers, EndlessPagesNeitherHoldBackAPushNorShutdown) {
  const auto fake = start_service();
  ASSERT_NE(fake, 0);
  env["LARKSPINDLE_SYNC_API"] = "http://127.0.0.1:" + std::to_string(fake);
  env["LARKSPINDLE_SYNC_TEST_INTERVALS"] = "200,2000,2000";
  const auto port = serve(a, "a.db");
  ASSERT_NE(port, 0);
  sign_in(port, fake);
  auto fault = [&](const std::string& f) {
    ASSERT_EQ(post(fake, "/_fake/fault", R"({"path":"/v1/sync/pull","fault":")" + f + R"("})").status, 204);
  };
  auto at_service = [&](const std::string& text) {
    return api_test::fetch(fake, {.path = "/_fake/changes?email=" + kEmail}).body.find(text) != std::string::npos;
  };

  // A `more` that moves on for ever: passes still end, and the next one sends what waits.
  fault("advancing");
  ASSERT_EQ(post(port, "/api/folders", R"({"name":"Travel"})").status, 201);
  bool pushed = false;
  for (int i = 0; i < 100 && !pushed; ++i, std::this_thread::sleep_for(100ms)) pushed = at_service("Travel");
  EXPECT_TRUE(pushed) << "the folder was not sent within 10 s";

  // A pull that is never answered does not hold up shutdown.
  fault("silent");
  std::this_thread::sleep_for(600ms);  // a pass now waits on its pull
  const auto stopping = std::chrono::steady_clock::now();
  a->signal(SIGTERM);
  auto done = a->wait(30s);
  ASSERT_TRUE(done);
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_EQ(done->status, 0) << done->err;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}
