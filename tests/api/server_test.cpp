// The HTTP layer over real sockets: both protocols on one port, keep-alive, HEAD, streamed
// bodies, and graceful shutdown.
#include "api/support.h"
#include "support/h2_frames.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace asio = boost::asio;
using namespace api_test;

namespace {

// Echoes what it was asked; "/slow" takes a while, "/stream" streams three pieces.
class EchoHandler final : public server::Handler {
 public:
  // The count is atomic because handlers run on server threads while tests poll it from their own
  // thread.
  std::atomic<int> started{0};

  // Each call counts as started before routing. "/slow", "/empty" and "/stream" have fixed
  // answers, and any other target is echoed back.
  asio::awaitable<server::Response> handle(server::Request r) const override {
    ++const_cast<EchoHandler*>(this)->started;
    if (r.target == "/slow") {
      const auto ex = co_await asio::this_coro::executor;
      // A 400 ms timer keeps this answer in progress long enough for the shutdown and concurrency
      // tests to act during it.
      asio::steady_timer t(ex, 400ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return server::plain_text(200, "slow done");
    }
    if (r.target == "/empty") {
      server::Response res;
      res.status = 204;
      co_return res;
    }
    if (r.target == "/stream") {
      // The body gives "piece0;", "piece1;" and "piece2;", then nothing, which ends it; the server
      // cannot know its length in advance.
      struct Pieces final : server::BodyStream {
        int n = 0;
        asio::awaitable<std::optional<std::string>> next() override {
          if (n == 3) co_return std::nullopt;
          co_return "piece" + std::to_string(n++) + ";";
        }
      };
      server::Response res;
      res.headers.add("content-type", "text/plain");
      res.body = std::unique_ptr<server::BodyStream>(std::make_unique<Pieces>());
      co_return res;
    }
    // The echo text "METHOD target body=..." lets raw-socket tests find each answer in the bytes
    // they receive.
    std::string text = r.method + " " + r.target + " body=" + r.body;
    if (auto h = r.headers.get("x-test")) text += " x-test=" + std::string(*h);
    server::Response res = server::plain_text(200, text);
    res.headers.add("x-echo", "yes");
    co_return res;
  }
};

struct ServerTest : ::testing::Test {
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  TestServer srv{handler};
  // The Host value for raw requests, built from the port the test server was given.
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
};

TEST_F(ServerTest, BothProtocolsAnswerTheSameOnOnePort) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto r = fetch(srv.port(), {.method = "PUT",
                                .path = "/a/b?c=d",
                                .headers = {"X-Test: 1", "Content-Type: text/plain"},
                                .body = "hello",
                                .http2 = h2});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PUT /a/b?c=d body=hello x-test=1");
    EXPECT_EQ(r.header("x-echo"), "yes");
    // plain_text adds the charset to the content type on both protocols.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_TRUE(r.header("date"));

    auto s = fetch(srv.port(), {.path = "/stream", .http2 = h2});
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "piece0;piece1;piece2;");
    // A streamed body has no known length, so no content-length is sent.
    EXPECT_FALSE(s.header("content-length"));
  }
}

// Bytes kept for many answers go out whole over both protocols, each answer holding them until
// sent: here larger than a stream's first window, on several streams at once.
TEST(ServerShared, KeptBytesServeEveryAnswer) {
  // 204,800 bytes is larger than the 65,535-byte initial window HTTP/2 uses by default, so each
  // stream must wait for window updates.
  auto kept = std::make_shared<const std::string>(200 * 1024, 'k');
  auto handler = std::make_shared<FnHandler>([kept](server::Request) -> asio::awaitable<server::Response> {
    server::Response res;
    res.body = server::SharedBytes{kept};
    co_return res;
  });
  TestServer srv{handler};
  auto h1 = fetch(srv.port(), {.path = "/kept"});
  EXPECT_EQ(h1.body, *kept);
  EXPECT_EQ(h1.header("content-length"), std::to_string(kept->size()));
  // Three streams on one HTTP/2 connection share the same bytes, and each must receive them whole.
  auto h2 = h2_exchange(srv.port(), {{.path = "/kept"}, {.path = "/kept"}, {.path = "/kept"}});
  ASSERT_EQ(h2.replies.size(), 3u);
  for (const auto& r : h2.replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), kept->size());
    EXPECT_EQ(r.body, *kept);
  }
}

TEST_F(ServerTest, HeadGetsTheHeadersWithoutTheBody) {
  for (bool h2 : {false, true}) {
    auto r = fetch(srv.port(), {.method = "HEAD", .path = "/x", .http2 = h2});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // HEAD reports the length the GET body would have: "HEAD /x body=" is 13 bytes.
    EXPECT_EQ(r.header("content-length"), std::to_string(std::string("HEAD /x body=").size()));
  }
  // On the wire: the header block, then the next answer at once (nothing in between).
  RawClient c(srv.port());
  // Pipelining HEAD then GET shows whether any body bytes were written after the HEAD's header
  // block.
  c.send("HEAD /x HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /y HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ASSERT_TRUE(c.read_until("GET /y body=", 2s));
  const auto& got = c.received();
  const auto second = got.find("HTTP/1.1 200", 1);
  // The bytes right after the first blank line must be the next status line; the search for a
  // second one starts at offset 1 to skip the first.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4, 12), "HTTP/1.1 200");
  EXPECT_NE(second, std::string::npos);
}

TEST_F(ServerTest, NoContentCarriesNoLength) {
  for (bool h2 : {false, true}) {
    // A 204 carries neither a body nor a content-length on either protocol.
    auto r = fetch(srv.port(), {.method = "DELETE", .path = "/empty", .http2 = h2});
    EXPECT_EQ(r.status, 204);
    EXPECT_FALSE(r.header("content-length"));
    EXPECT_EQ(r.body, "");
  }
  RawClient c(srv.port());
  c.send("DELETE /empty HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /next HTTP/1.1\r\nHost: " + host +
         "\r\n\r\n");
  ASSERT_TRUE(c.read_until("GET /next body=", 2s));
  // Over HTTP/1.1 the 204 is the first answer, and the pipelined GET after it is still answered.
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 204 No Content\r\n"));
}

TEST_F(ServerTest, KeepAliveCarriesPipelinedRequestsInOrder) {
  RawClient c(srv.port());
  // Only the Content-Length of 3 separates "abc" from the third request that follows it. The last
  // request asks for Connection: close so that read_to_close can finish.
  c.send("GET /1 HTTP/1.1\r\nHost: " + host + "\r\n\r\nPOST /2 HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 3\r\n\r\n"
         "abcGET /3 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.read_to_close(3s));
  const auto& got = c.received();
  const auto a = got.find("GET /1 body=");
  const auto b = got.find("POST /2 body=abc");
  const auto d = got.find("GET /3 body=");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, ChunkedRequestBodyAndStreamedAnswerOverHttp11) {
  RawClient c(srv.port());
  // Chunks of 3 and 2 bytes join into "abcde". Each streamed piece "pieceN;" is 7 bytes, so each
  // goes out as a chunk of size 7.
  c.send("POST /c HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
         "GET /stream HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ASSERT_TRUE(c.read_until("0\r\n\r\n", 2s));
  EXPECT_NE(c.received().find("POST /c body=abcde"), std::string::npos);
  EXPECT_NE(c.received().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(c.received().find("7\r\npiece0;\r\n7\r\npiece1;\r\n7\r\npiece2;\r\n0\r\n\r\n"),
            std::string::npos);
}

TEST_F(ServerTest, MalformedRequestIsAnswered400AndClosed) {
  RawClient c(srv.port());
  // "Host x" has no colon, so the request is refused before any handler starts.
  c.send("GET / HTTP/1.1\r\nHost x\r\n\r\n");
  ASSERT_TRUE(c.read_to_close(2s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400")) << c.received();
  EXPECT_EQ(handler->started, 0);
}

// Only a lone chunked coding frames a body here; with any other, where the body ends is
// unknown, and its bytes must not be read as the next request.
TEST_F(ServerTest, UnknownTransferCodingIsAnswered400AndClosed) {
  // Every coding other than a lone chunked is refused, including chunked listed twice or combined
  // with another and "identity". The GET sent after the header must never be answered as a request
  // of its own.
  for (const std::string coding : {"xchunked", "gzip, chunked", "chunked, gzip", "chunked, chunked", "identity"}) {
    SCOPED_TRACE(coding);
    RawClient c(srv.port());
    c.send("POST /te HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
           "GET /smuggled HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(c.read_to_close(2s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400")) << c.received();
    EXPECT_EQ(c.received().find("smuggled"), std::string::npos);
  }
  EXPECT_EQ(handler->started, 0);
  RawClient c(srv.port());
  // The coding name is matched without regard to case: "Chunked" frames the body normally.
  c.send("POST /te HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_TRUE(c.read_until("POST /te body=x", 2s)) << c.received();
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndRefusesNewOnes) {
  // One connection sits idle after an answer, one never sent anything, and one sent a head without
  // its final blank line.
  RawClient idle(srv.port());
  idle.send("GET /warm HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ASSERT_TRUE(idle.read_until("GET /warm body=", 2s));
  RawClient never_asked(srv.port());
  // A request that never finishes arriving has not been taken on: it must not hold shutdown up.
  RawClient half_sent(srv.port());
  half_sent.send("GET /never HTTP/1.1\r\nHost: " + host + "\r\n");

  // An idle HTTP/2 connection is told to go away.
  std::thread h2([&] { fetch(srv.port(), {.path = "/", .http2 = true}); });
  h2.join();

  // Every one of those connections must close, the server must finish within 2 s, and a new
  // request must then fail to connect.
  srv.begin_shutdown();
  EXPECT_TRUE(idle.read_to_close(2s));
  EXPECT_TRUE(never_asked.read_to_close(2s));
  EXPECT_TRUE(half_sent.read_to_close(2s));
  EXPECT_TRUE(srv.finished(2s));
  auto after = fetch(srv.port(), {.path = "/late"});
  EXPECT_NE(after.error, "");
}

// Each protocol gets its own server, since shutdown cannot be undone. The loop waits until "/slow"
// has started so that shutdown begins while it is running.
TEST_F(ServerTest, ShutdownWaitsForTheRequestInProgress) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    TestServer local{handler};
    const int before = handler->started;
    Reply slow;
    std::thread t([&] { slow = fetch(local.port(), {.path = "/slow", .http2 = h2}); });
    while (handler->started == before) std::this_thread::sleep_for(5ms);
    local.begin_shutdown();
    // "/slow" takes 400 ms, so the server cannot finish within 100 ms of being asked to stop.
    EXPECT_FALSE(local.finished(100ms));
    t.join();
    EXPECT_EQ(slow.error, "");
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "slow done");
    if (!h2) {
      // Over HTTP/1.1 an answer given during shutdown tells the client the connection closes.
      EXPECT_EQ(slow.header("connection"), "close");
    }
    EXPECT_TRUE(local.finished(2s));
  }
}

TEST_F(ServerTest, Http2StreamsOfOneConnectionAreAnsweredConcurrently) {
  // The quick and streamed answers must arrive before the 400 ms answer on the same connection, so
  // streams are not answered one after another.
  auto ex = h2_exchange(srv.port(), {{.path = "/slow"},
                                     {.method = "POST", .path = "/quick", .body = "q"},
                                     {.path = "/stream"}});
  ASSERT_EQ(ex.replies.size(), 3u);
  EXPECT_EQ(ex.replies[0].body, "slow done");
  EXPECT_EQ(ex.replies[1].body, "POST /quick body=q");
  EXPECT_EQ(ex.replies[2].body, "piece0;piece1;piece2;");
  EXPECT_LT(ex.replies[1].elapsed, ex.replies[0].elapsed);
  EXPECT_LT(ex.replies[2].elapsed, ex.replies[0].elapsed);
}

TEST_F(ServerTest, Http2ShutdownFinishesOpenStreamsAfterGoaway) {
  const int before = handler->started;
  // The callback runs during the exchange: it waits until "/slow" has started, then begins
  // shutdown.
  auto ex = h2_exchange(srv.port(), {{.path = "/slow"}}, 5s, [&] {
    while (handler->started == before) std::this_thread::sleep_for(2ms);
    srv.begin_shutdown();
  });
  ASSERT_EQ(ex.replies.size(), 1u);
  // The client receives GOAWAY, yet the open stream is still answered in full before the
  // connection closes.
  EXPECT_TRUE(ex.goaway);
  EXPECT_EQ(ex.replies[0].status, 200);
  EXPECT_EQ(ex.replies[0].body, "slow done");
  EXPECT_TRUE(ex.connection_closed);
  EXPECT_TRUE(srv.finished(2s));
}

// Shutdown ends within the drain time-out whatever the clients do: here an HTTP/2 client
// whose window never opens and an HTTP/1.1 client that reads nothing of an endless answer.
TEST(ServerDrain, ShutdownEndsWithinTheDrainTimeOut) {
  namespace f = h2_frames;
  struct Endless final : server::BodyStream {
    // Each call yields another 64 KiB, so the body never ends.
    asio::awaitable<std::optional<std::string>> next() override { co_return std::string(64 * 1024, 'e'); }
  };
  auto handler = std::make_shared<FnHandler>([](server::Request r) -> asio::awaitable<server::Response> {
    server::Response res = server::plain_text(200, "settings");
    if (r.target == "/endless") res.body = std::unique_ptr<server::BodyStream>(std::make_unique<Endless>());
    co_return res;
  });
  // The 30 s write time-out is far beyond the test, so only the 300 ms drain time-out can end
  // these connections.
  const server::Limits limits{.write_timeout = 30s, .drain_timeout = 300ms};
  TestServer srv{handler, "127.0.0.1", limits};
  RawClient h2(srv.port());
  // An initial window of 0 means the server may never send DATA on this connection.
  h2.send(f::preface({{f::kInitialWindowSize, 0}}) + f::request(1, "GET", "/settings", srv.port(), true));
  RawClient h1(srv.port());
  h1.send("GET /endless HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n\r\n");
  // The pause gives both requests time to be taken on before shutdown begins.
  std::this_thread::sleep_for(300ms);
  srv.begin_shutdown();
  // Shutdown first waits for the drain time-out, then must end within 3 s at most, closing both
  // clients.
  EXPECT_FALSE(srv.finished(100ms));
  EXPECT_TRUE(srv.finished(3s));
  EXPECT_TRUE(h2.read_to_close(1s));
  EXPECT_TRUE(h1.read_to_close(1s));
}

TEST(ServerFailure, AThrowingHandlerEndsOnlyItsConnection) {
  auto handler = std::make_shared<FnHandler>([](server::Request r) -> asio::awaitable<server::Response> {
    if (r.target == "/boom") throw std::runtime_error("boom");
    co_return server::plain_text(200, "fine");
  });
  TestServer srv{handler};
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  RawClient c(srv.port());
  c.send("GET /boom HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_TRUE(c.read_to_close(2s));
  // Over HTTP/1.1 nothing at all is written before the connection closes.
  EXPECT_EQ(c.received(), "");
  // Over HTTP/2 the stream is reset at once, and the connection's other streams are answered.
  auto ex = h2_exchange(srv.port(), {{.path = "/boom"}, {.path = "/ok"}}, 10s);
  ASSERT_EQ(ex.replies.size(), 2u);
  // The failing stream ends without a status, while its neighbour on the same connection is
  // answered.
  EXPECT_TRUE(ex.replies[0].closed);
  EXPECT_EQ(ex.replies[0].status, 0);
  EXPECT_EQ(ex.replies[1].body, "fine");
  EXPECT_FALSE(ex.connection_closed);
  // The server keeps accepting on both protocols after a handler has thrown.
  EXPECT_EQ(fetch(srv.port(), {.path = "/ok"}).body, "fine");
  EXPECT_EQ(fetch(srv.port(), {.path = "/ok", .http2 = true}).body, "fine");
}

}  // namespace
