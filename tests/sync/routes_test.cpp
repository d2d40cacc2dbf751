// The routes /api/sync... against the fake service: their answers and their error table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/routes_fixture.h"
#include "db/sync.h"
#include "support/fake_sync.h"
#include "sync/pass.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace {

using api_test::compact;
using api_test::must;
using Fault = support::FakeSync::Fault;

const std::string kEmail = "reader@example.com";

// A fixture whose server state points at the fake service and shares a wake signal with the test,
// so tests can see whether a route woke the sync task.
class SyncRoutes : public api_test::RoutesTest {
 protected:
  void SetUp() override {
    auto s = state();
    // The trailing slash is kept as given; the sign-in test checks the stored api_url still ends
    // with it.
    s.sync_api = fake.url() + "/";  // stored exactly as configured
    s.sync_wake = wake;
    srv = std::make_unique<api_test::TestServer>(api::router(std::move(s)));
  }
  // A store call's pool task lets go of the handler's executor just after the handler has
  // resumed; a server's runtime must not go before that moment.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
  // Waits before the base teardown stops the server, for the reason given on settle.
  void TearDown() override {
    settle();
    api_test::RoutesTest::TearDown();
  }
  void sign_in() { must(db.sign_in_sync(fake.url(), kEmail, fake.session(kEmail))); }
  // Error replies must be exactly a JSON object with one "error" member, compared as serialized
  // text.
  void expect(const api_test::Reply& r, long status, const std::string& error) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, nlohmann::json({{"error", error}}).dump());
  }

  support::FakeSync fake;
  // Bound to the pool's executor. try_take reports whether a route has signalled it since the last
  // take.
  std::shared_ptr<signals::Notify> wake = std::make_shared<signals::Notify>(pool.get_executor());
};

}  // namespace

TEST_F(SyncRoutes, SignedOut) {
  auto status = call("GET", "/api/sync");
  EXPECT_EQ(status.status, 200);
  // Without an account every field is null and pending is 0.
  EXPECT_EQ(status.body, R"({"email":null,"pending":0,"access":null)"
            R"(,"access_error":null,"last_synced_at":null,"last_failure":null,"clock_warning":null,"ended_email":null})");
  // The key routes refuse with 422 before contacting the service. Signing out with no account
  // still answers 204, and the fake sees no requests at all.
  expect(call("PUT", "/api/sync/orrinbay-key", R"({"key":"sk"})"), 422, "sign in to larkspindle Sync first");
  expect(call("DELETE", "/api/sync/orrinbay-key"), 422, "sign in to larkspindle Sync first");
  expect(call("POST", "/api/sync/orrinbay-key/from-this-device"), 422, "sign in to larkspindle Sync first");
  EXPECT_EQ(call("DELETE", "/api/sync").status, 204);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SyncRoutes, SignInWithTheEmailedCode) {
  // The email is trimmed, so surrounding spaces still reach the fake as kEmail.
  EXPECT_EQ(call("POST", "/api/sync/login", R"({"email":"  reader@example.com "})").status, 204);
  auto code = fake.code(kEmail);
  ASSERT_TRUE(code);
  expect(call("POST", "/api/sync/login/finish", R"({"email":"reader@example.com","code":"000000"})"), 422,
         "that code is wrong or has expired");
  // A wrong code must not wake the sync task.
  EXPECT_FALSE(wake->try_take());

  // A folder that exists before sign-in is queued as a snapshot of three changes once sign-in
  // finishes.
  exec("INSERT INTO folders (slug, name, position) VALUES ('news', 'News', 0)");
  auto done = call("POST", "/api/sync/login/finish", R"({"email":" reader@example.com","code":" )" + *code + R"( "})");
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_TRUE(wake->try_take()) << "the sync task is woken";
  auto account = must(db.sync_account());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, kEmail);
  EXPECT_EQ(account->api_url, fake.url() + "/");
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 3) << "one snapshot of the folder";
  // The fake receives the email and code with their surrounding spaces removed.
  EXPECT_EQ(fake.requests("/api/auth/sign-in/email-otp").back().body,
            R"({"email":"reader@example.com","otp":")" + *code + R"("})");

  auto status = call("GET", "/api/sync");
  // pending is 3, from the snapshot. access comes from the service's account answer.
  EXPECT_EQ(status.body, R"({"email":"reader@example.com","pending":3,"access":{"aiFilters":"off"})"
            R"(,"access_error":null,"last_synced_at":null,"last_failure":null,"clock_warning":null,"ended_email":null})");
}

TEST_F(SyncRoutes, ErrorTable) {
  // Each row sets a fault on the fake, makes one route call, and expects a status and exact error
  // text. The fault is reset after each row.
  struct Case {
    std::string path;  // of the service
    Fault fault;
    std::string method, route, body;
    long status;
    std::string error;
  };
  const std::string finish = R"({"email":"reader@example.com","code":"1"})";
  const Case cases[] = {
      {"", Fault::ServerError, "POST", "/api/sync/login", R"({"email":"a@b"})", 502, "the sync service answered 500: down"},
      {"", Fault::Unauthorized, "POST", "/api/sync/login", R"({"email":"a@b"})", 422, "that code is wrong or has expired"},
      {"", Fault::None, "POST", "/api/sync/login", R"({"email":"   "})", 400, "that email doesn't look right"},
      {"", Fault::Unauthorized, "POST", "/api/sync/login/finish", finish, 422, "that code is wrong or has expired"},
      {"", Fault::None, "PUT", "/api/sync/orrinbay-key", R"({"key":" \t "})", 400, "the API key is empty"},
      {"", Fault::None, "PUT", "/api/sync/orrinbay-key", R"({"key":"bad-key"})", 400, "Orrinbay didn't accept this key"},
      {"", Fault::None, "POST", "/api/sync/orrinbay-key/from-this-device", "", 400,
       "no Orrinbay key is saved on this device"},
      {"", Fault::Unauthorized, "DELETE", "/api/sync/orrinbay-key", "", 422, "sign in to larkspindle Sync first"},
      {"", Fault::ServerError, "DELETE", "/api/sync/orrinbay-key", "", 502, "the sync service answered 500: down"},
  };
  // Signs in first so the key and login rows actually reach the fake.
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + " " + c.body);
    fake.fault(c.path, c.fault);
    // An empty body in the table means the route is called without a body.
    auto r = c.body.empty() ? call(c.method, c.route) : call(c.method, c.route, c.body);
    expect(r, c.status, c.error);
    fake.fault(c.path, Fault::None);
  }
  // Statuses the table maps by number come from a scripted service.
  support::ScriptedServer service;
  auto s = state();
  s.sync_api = service.origin();
  // A second server built from the same state but aimed at the scripted service; ask posts JSON to
  // it.
  auto& scripted = other_server(s);
  auto ask = [&](const std::string& route, const std::string& body) {
    return api_test::fetch(scripted.port(), {.method = "POST", .path = route,
                                             .headers = {"Content-Type: application/json"}, .body = body});
  };
  service.on("/api/auth/email-otp/send-verification-otp", support::Reply::with_status(429));
  // A 429 on sending the code maps to 502 with a retry message. A 403 on finishing maps to the
  // same 422 as a wrong code.
  expect(ask("/api/sync/login", R"({"email":"a@b"})"), 502, "too many attempts; try again in a minute");
  service.on("/api/auth/sign-in/email-otp", support::Reply::with_status(403));
  expect(ask("/api/sync/login/finish", finish), 422, "that code is wrong or has expired");
  service.on("/api/auth/sign-in/email-otp", support::Reply::ok("{}", "application/json"));
  // A 2xx without a usable session token is treated as a failure. The next case, whose token holds
  // a control byte, gets the same answer.
  expect(ask("/api/sync/login/finish", finish), 502,
         "the sync service answered 200: signed in, but no session token came back");
  service.on("/api/auth/sign-in/email-otp", support::Reply::ok("{}").header("set-auth-token", "tok\x01"));
  expect(ask("/api/sync/login/finish", finish), 502,
         "the sync service answered 200: signed in, but no session token came back");
  // Failed sign-in attempts leave the existing account in place.
  EXPECT_EQ(must(db.sync_account())->email, kEmail) << "the account in place stays";
  service.on("/api/auth/email-otp/send-verification-otp", support::Reply::ok("{not json"));
  EXPECT_EQ(ask("/api/sync/login", R"({"email":"a@b"})").status, 204) << "the body of a 2xx is not read";
  // Waits before the scripted server and service go out of scope, for the same reason as TearDown.
  settle();
}

TEST_F(SyncRoutes, KeysAndStatusWhileSignedIn) {
  sign_in();
  // The key is trimmed before it is sent to the service.
  EXPECT_EQ(call("PUT", "/api/sync/orrinbay-key", R"({"key":"  sk-cloud  "})").status, 204);
  EXPECT_EQ(fake.cloud_key(kEmail), "sk-cloud");
  // set_api_key saves a key on this device only; from-this-device then uploads that saved key.
  must(db.set_api_key("sk-device"));  // AI features stay off
  EXPECT_EQ(call("POST", "/api/sync/orrinbay-key/from-this-device").status, 204);
  EXPECT_EQ(fake.cloud_key(kEmail), "sk-device");
  // With a key held by the service, access reports aiFilters as on.
  EXPECT_EQ(call("GET", "/api/sync").body, R"({"email":"reader@example.com","pending":0,"access":{"aiFilters":"on"})"
            R"(,"access_error":null,"last_synced_at":null,"last_failure":null,"clock_warning":null,"ended_email":null})");
  EXPECT_EQ(call("DELETE", "/api/sync/orrinbay-key").status, 204);
  EXPECT_FALSE(fake.cloud_key(kEmail));

  // The service failing only empties `access`; a 401 signs nobody out here.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
       "INSERT INTO sync_changes (entity, key, field, value, changed_at) SELECT 'feed', i, 'position', '1', 0 FROM n");
  // A 401 from the account endpoint only fills access_error; unlike a pass, it leaves the account
  // signed in.
  fake.fault("/v1/account", Fault::Unauthorized);
  EXPECT_EQ(call("GET", "/api/sync").body,
            R"({"email":"reader@example.com","pending":1000,"access":null,)"
            R"("access_error":"signed out: the session is no longer valid","last_synced_at":null,"last_failure":null,"clock_warning":null,"ended_email":null})");
  EXPECT_TRUE(must(db.sync_account()));
  fake.fault("/v1/account", Fault::Malformed);
  auto malformed = nlohmann::json::parse(call("GET", "/api/sync").body);
  EXPECT_TRUE(malformed["access"].is_null());
  EXPECT_THAT(malformed["access_error"].get<std::string>(), ::testing::HasSubstr("unexpected answer from the sync service"));

  // Signing out while the service cannot be reached still signs out here.
  fake.fault("", Fault::ServerError);
  EXPECT_EQ(call("DELETE", "/api/sync").status, 204);
  EXPECT_FALSE(must(db.sync_account()));
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0);
}

TEST_F(SyncRoutes, FailingPassesShowInTheStatus) {
  sign_in();
  auto db_device = must(db.sync_account())->device;
  // A success followed by a failure, so both last_synced_at and last_failure are filled.
  must(db.record_sync_success(db_device));
  must(db.record_sync_failure(db_device, "the sync service answered 500: down"));
  // 9 × 60 000 + 40 000 = 580 000 ms, that is 9 min 40 s, which the status shows rounded to 10
  // minutes.
  must(db::sync::note_clock_behind(db, db_device, 9 * 60'000 + 40'000));
  auto failing = nlohmann::json::parse(call("GET", "/api/sync").body);
  EXPECT_EQ(failing["clock_warning"], "This device's clock is 10 minutes behind");
  EXPECT_EQ(failing["last_failure"]["error"], "the sync service answered 500: down");
  EXPECT_THAT(failing["last_failure"]["at"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
  EXPECT_THAT(failing["last_synced_at"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));

  // A session the service ended: signed out, with its waiting changes and why.
  exec("INSERT INTO folders (slug, name, position) VALUES ('news', 'News', 0)");
  // Ending a session keeps the queued changes and records the email they are waiting for.
  must(db.end_sync_session(db_device, "signed out: the session is no longer valid"));
  auto ended = nlohmann::json::parse(call("GET", "/api/sync").body);
  EXPECT_TRUE(ended["email"].is_null());
  EXPECT_EQ(ended["pending"], 3);
  EXPECT_EQ(ended["last_failure"]["error"], "signed out: the session is no longer valid");
  EXPECT_EQ(ended["ended_email"], kEmail) << "the account they wait for";
  // The only account request came from the status call made while signed in; after the session
  // ended, none is made.
  EXPECT_EQ(fake.requests("/v1/account").size(), 1u) << "nobody to ask for";

  // Signing out from the ended state clears everything, ended_email and pending included.
  EXPECT_EQ(call("DELETE", "/api/sync").status, 204);
  EXPECT_EQ(call("GET", "/api/sync").body,
            R"({"email":null,"pending":0,"access":null,"access_error":null,"last_synced_at":null,"last_failure":null,"clock_warning":null,"ended_email":null})");
}

namespace {

// One pass for `library`, as the sync task would make it.
void pass(boost::asio::thread_pool& pool, const transfer::Transfers& transfers, const db::Db& library) {
  namespace cloud = larkspindle::sync;
  // The coroutine returns the error message on failure and nullopt on success, so the outcome
  // comes back through the future.
  auto task = [](boost::asio::thread_pool& p, db::Db d,
                 cloud::Client c) -> boost::asio::awaitable<std::optional<std::string>> {
    auto r = co_await cloud::sync_once(p, std::move(d), std::move(c));
    co_return r ? std::nullopt : std::optional<std::string>(r.error().message());
  };
  // use_future makes get() block until the pass has run to completion on the pool.
  auto failed = boost::asio::co_spawn(pool, task(pool, library, cloud::client(transfers)), boost::asio::use_future).get();
  ASSERT_FALSE(failed) << *failed;
}

}  // namespace

// A title or folder name reaches the reader's other device exactly as typed, or is refused.
TEST_F(SyncRoutes, TextsReachTheOtherDeviceExactlyOrNotAtAll) {
  sign_in();
  // A second library signed into the same account plays the reader's other device.
  auto other = must(db::Db::open(dir.file("other.db")));
  must(other.sign_in_sync(fake.url(), kEmail, fake.session(kEmail)));
  must(db.insert_feed(model::NewFeed{std::nullopt, api_test::address("https://x.example/f"), "X", std::nullopt},
                      store_test::at(1)));
  auto title = [](const std::string& t) { return nlohmann::json({{"title", t}}).dump(); };
  auto name = [](const std::string& n) { return nlohmann::json({{"name", n}}).dump(); };
  const std::string lengthy(5000, 'T');
  // Each of these is refused: a NUL byte, an ESC sequence, and the C1 control U+009B. The first
  // also carries 5000 characters and U+202E, which on their own are accepted below.
  for (const std::string& bad : {lengthy + " \u202e" + std::string("\0x", 2), std::string("a\x1b[31m"),
                                 std::string("a\u009bb")})
    expect(call("PUT", "/api/feeds/x/title", title(bad)), 400, "a title can't hold control characters");
  expect(call("POST", "/api/folders", name("Work\n")), 400, "a folder name can't hold control characters");
  expect(call("PATCH", "/api/folders/none", name("\x7f")), 400, "a folder name can't hold control characters");

  // Tab, U+202E and a 5000-character title are all accepted, and so is a folder name with a tab
  // and a non-ASCII letter.
  ASSERT_EQ(call("PUT", "/api/feeds/x/title", title(lengthy + " \u202e\tx")).status, 200);
  ASSERT_EQ(call("POST", "/api/folders", name("Wörk\t2")).status, 201);
  // db pushes its changes first, then other pulls them.
  pass(pool, fetcher.transfers(), db);
  pass(pool, fetcher.transfers(), other);
  // hex compares the stored bytes exactly, not just the visible text.
  const std::string texts = "SELECT (SELECT hex(custom_title) FROM feeds) || '/' || (SELECT hex(name) FROM folders)";
  EXPECT_EQ(store_test::text(other, texts), store_test::text(db, texts));
  // The accepted title has 5000 'T', a space, U+202E, a tab and 'x', which makes 5004 characters.
  EXPECT_EQ(store_test::text(other, "SELECT length(custom_title) FROM feeds"), "5004");
}
