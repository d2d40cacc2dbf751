// The OPML routes over real sockets, and the event stream fed by the poller's channel.
#include "api/events.h"
#include "api/routes_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace api_test;

namespace {

using OpmlTest = RoutesTest;

// An empty library still exports a complete document: a download named by content-disposition, an
// XML prolog, a final newline, and no xmlUrl attribute because there is no feed to list.
TEST_F(OpmlTest, ExportOfAnEmptyLibrary) {
  auto r = call("GET", "/api/opml");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/x-opml; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"larkspindle.opml\"");
  EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\""));
  EXPECT_TRUE(r.body.ends_with("\n"));
  EXPECT_EQ(r.body.find("xmlUrl"), std::string::npos);
}

// Feed A sits in folder Tech and feed B has no folder, so the export covers both shapes; importing
// that same export finds both addresses already in the library, so both are skipped.
TEST_F(OpmlTest, ExportThenImportSkipsEveryFeed) {
  auto tech = must(db.create_folder("Tech"));
  add_feed("A", tech.id);
  add_feed("B");
  auto doc = call("GET", "/api/opml").body;
  EXPECT_NE(doc.find("https://example.com/feed/1"), std::string::npos);
  auto r = call("POST", "/api/opml", doc, {"Content-Type: text/x-opml"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"added":0,"skipped":2,"invalid":[]})");
  EXPECT_TRUE(wakeup->try_take());  // woken also when nothing was added
}

// "One" is nested in the "News" outline, "Two" is at the top, and "Bad" has an address that does
// not parse, so it is reported as sent instead of being added.
TEST_F(OpmlTest, ImportAddsFeedsAndListsInvalidAddresses) {
  const std::string doc = R"(<?xml version="1.0"?><opml version="2.0"><head/><body>
    <outline text="News"><outline text="One" xmlUrl="https://one.example/feed"/></outline>
    <outline text="Two" xmlUrl="https://two.example/feed"/>
    <outline text="Bad" xmlUrl="::not a url"/></body></opml>)";
  // Any content type, or none.
  auto r = call("POST", "/api/opml", doc, {"X-None: 1"});
  // Printing the body on failure shows the error text if the import was refused.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"added":2,"skipped":0,"invalid":["::not a url"]})");
  EXPECT_TRUE(wakeup->try_take());
  // Only "One" came from a nested outline, so it alone is stored with a folder.
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds WHERE folder_id IS NOT NULL"), 1);
}

// Each refused document answers 400 with the text "not a valid OPML file: " followed by the
// parser's reason. An empty body and non-XML text fail parsing, a body without outlines is
// refused, and version 3.0 is refused by name.
TEST_F(OpmlTest, RefusedDocumentsWakeNothing) {
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"", "Failed to process XML file"},
      {"not xml at all", "Failed to process XML file"},
      {R"(<opml version="2.0"><head/><body></body></opml>)", "OPML body has no <outline> elements"},
      {R"(<opml version="3.0"><head/><body><outline text="x"/></body></opml>)", R"(Unsupported OPML version: \"3.0\")"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/opml", c.body, {"Content-Type: text/x-opml"});
    EXPECT_EQ(r.status, 400) << c.body;
    // The version message contains quotes, so the expected answer holds them escaped as JSON
    // writes them.
    EXPECT_EQ(r.body, R"({"error":"not a valid OPML file: )" + c.answer + "\"}") << c.body;
  }
  // The byte 0xFF never occurs in UTF-8, so this body is refused before any OPML parsing, with a
  // plain text message rather than the JSON error.
  auto r = call("POST", "/api/opml", "<opml>\xff</opml>", {"Content-Type: text/x-opml"});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Request body didn't contain valid UTF-8")) << r.body;
  // A single check after all five requests covers each of them: no refused document may wake the
  // poller.
  EXPECT_FALSE(wakeup->try_take());
}

using StreamTest = RoutesTest;

// Builds a raw HTTP/1.1 request for the event stream without Connection: close, so the connection
// stays open while events arrive.
std::string request(unsigned short port) {
  return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

TEST_F(StreamTest, AnnouncedEventsReachEveryOpenStream) {
  RawClient a(srv->port()), b(srv->port());
  a.send(request(srv->port()));
  b.send(request(srv->port()));
  ASSERT_TRUE(a.read_until("\r\n\r\n", 2s));
  ASSERT_TRUE(b.read_until("\r\n\r\n", 2s));
  EXPECT_NE(a.received().find("content-type: text/event-stream"), std::string::npos);
  // The streams subscribe when their requests are handled; announce until both have one.
  const std::string block = "data: {\"type\":\"feed_refreshed\",\"feed\":\"news\",\"new_items\":3}\n\n";
  // A stream subscribes only when its request is handled, so announcements made earlier can be
  // lost. Each round announces once and gives each client up to 20 ms, for at most 100 rounds; the
  // && skips reading b until a has the block.
  for (int i = 0; i < 100 && !(a.read_until(block, 20ms) && b.read_until(block, 20ms)); ++i)
    poller.announce(poller::FeedRefreshed{"news", 3});
  ASSERT_NE(a.received().find(block), std::string::npos);
  ASSERT_NE(b.received().find(block), std::string::npos);
  // Clearing drops any repeated copies of the first block, so the next reads match only what
  // arrives after this point.
  a.clear();
  b.clear();
  poller.announce(poller::FeedFailed{"news", "request timed out"});
  // The raw string cannot hold the escaped newlines, so they are appended as an ordinary literal.
  const std::string failed = R"(data: {"type":"feed_failed","feed":"news","error":"request timed out"})" "\n\n";
  EXPECT_TRUE(a.read_until(failed, 2s));
  EXPECT_TRUE(b.read_until(failed, 2s));
  // The poller stops: the bodies end and the connections stay usable or close.
  sender.reset();
  // "0\r\n\r\n" is the last chunk of a chunked body, so the stream ended in order rather than
  // being cut.
  EXPECT_TRUE(a.read_until("0\r\n\r\n", 2s)) << a.received();
}

// With the sender dropped before the request, the answer still carries the event-stream headers,
// but its body is empty.
TEST_F(StreamTest, AfterThePollerStoppedTheBodyEndsAtOnce) {
  sender.reset();
  auto r = call("GET", "/api/events");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.body, "");
}

TEST_F(StreamTest, ListenerThatFellBehindGetsOneResync) {
  // Calling the route directly rather than over a socket means no event is read until every event
  // has been announced.
  auto response = api::events::stream(poller);
  auto& body = *std::get<std::unique_ptr<server::BodyStream>>(response.body);
  // Announcing EVENT_CAPACITY + 10 events before any read overfills this listener's backlog.
  for (std::uint64_t i = 0; i < poller::EVENT_CAPACITY + 10; ++i) poller.announce(poller::BatchStarted{i});
  // Dropping the sender lets next() return nothing once the backlog is drained, which ends the
  // read loop below.
  sender.reset();
  std::vector<std::string> blocks;
  auto read_all = [&]() -> boost::asio::awaitable<void> {
    while (auto piece = co_await body.next()) blocks.push_back(*piece);
  };
  // The coroutine runs on the server's own context, and the test thread blocks on its future until
  // every block has been read.
  boost::asio::co_spawn(srv->runtime().context(), read_all(), boost::asio::use_future).get();
  // The listener gets one resync followed by the EVENT_CAPACITY events still held. The ten oldest,
  // i = 0 to 9, were dropped, which is why blocks[1] carries 10.
  ASSERT_EQ(blocks.size(), poller::EVENT_CAPACITY + 1);
  EXPECT_EQ(blocks[0], "data: {\"type\":\"resync\"}\n\n");
  EXPECT_EQ(blocks[1], "data: {\"type\":\"batch_started\",\"feeds\":10}\n\n");  // the oldest still held
  // The last block is i = EVENT_CAPACITY + 9; the expected 265 puts EVENT_CAPACITY at 256 here.
  EXPECT_EQ(blocks.back(), "data: {\"type\":\"batch_started\",\"feeds\":265}\n\n");
}

}  // namespace
