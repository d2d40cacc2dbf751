// The sync client's requests, byte for byte, and how it reads answers and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_server.h"
#include "sync/account.h"
#include "sync_fixture.h"

namespace {

namespace cloud = larkspindle::sync;
using ::testing::HasSubstr;
using sync_test::must;

// Inherits fake, client(), run and transfers from its base; adds only a way to build an Api and a
// way to read a header.
class Client : public sync_test::SyncTest {
 protected:
  // Only the base URL and the session token vary between tests; the account's other fields are
  // fixed, and the token defaults to "tok" for servers that never check it.
  cloud::Api api(const std::string& base, const std::string& token = "tok") {
    return cloud::Api(db::SyncAccount{base, "reader@example.com", "0123456789abcdef", token}, client());
  }
  static std::string header(const support::Request& r, const char* name) {
    const std::string* v = r.header(name);
    return v ? *v : "<none>";
  }
};

}  // namespace

// The trailing "//" of the first base collapses to nothing before "/v1/account", while a base with
// a path of its own keeps it: "/base" then "/v1/account".
TEST(SyncUrl, JoinsWithOneSlash) {
  EXPECT_EQ(cloud::url("https://s.example//", "/v1/account"), "https://s.example/v1/account");
  EXPECT_EQ(cloud::url("https://s.example/base", "/v1/account"), "https://s.example/base/v1/account");
}

// Sends one request of each kind, then checks all six as the fake received them, in the same
// order.
TEST_F(Client, RequestsAsSent) {
  auto token = fake.session("reader@example.com");
  // The base ends in "/", so the targets below also show that the slash is not doubled.
  auto a = api(fake.url() + "/", token);
  // The first key holds a newline and the second value holds non-ASCII letters and quotes. The
  // expected body therefore checks JSON escaping: the newline is written as \n, the quotes as \",
  // and the letters stay as they are. A number value stays a JSON number.
  cloud::Push push{{cloud::OutgoingChange{"item", "https://f.example/\ng", "read_at", 5, "000000000000001-000000-d"},
                    cloud::OutgoingChange{"folder", "u", "name", "Ünï \"q\"", "000000000000001-000001-d"}}};
  ASSERT_TRUE(run(a.push(push)));
  ASSERT_TRUE(run(a.pull(41)));
  ASSERT_TRUE(run(a.access()));
  ASSERT_TRUE(run(a.put_orrinbay_key("sk-1")));
  ASSERT_TRUE(run(a.delete_orrinbay_key()));
  auto c = client();
  // send_code is given the client and a base URL, not an Api, so it has no session; its row
  // expects no bearer.
  ASSERT_TRUE(run(cloud::send_code(c, fake.url(), "reader@example.com")));

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 6u);
  struct Expect {
    std::string method, target, body;
    bool bearer;
  };
  const Expect expected[] = {
      {"POST", "/v1/sync/push",
       R"({"changes":[{"entity":"item","key":"https://f.example/\ng","field":"read_at","value":5,"hlc":"000000000000001-000000-d"},)"
       R"({"entity":"folder","key":"u","field":"name","value":"Ünï \"q\"","hlc":"000000000000001-000001-d"}]})",
       true},
      {"GET", "/v1/sync/pull?since=41&limit=500", "", true},
      {"GET", "/v1/account", "", true},
      {"PUT", "/v1/orrinbay-key", R"({"key":"sk-1"})", true},
      {"DELETE", "/v1/orrinbay-key", "", true},
      {"POST", "/api/auth/email-otp/send-verification-otp", R"({"email":"reader@example.com","type":"sign-in"})", false},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    // Names the target, so a failing expectation says which of the six requests it came from.
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.target, expected[i].target);
    EXPECT_EQ(r.body, expected[i].body);
    EXPECT_EQ(header(r, "authorization"), expected[i].bearer ? "Bearer " + token : "<none>");
    EXPECT_EQ(header(r, "user-agent"), "larkspindle/0.1.0");
    EXPECT_EQ(header(r, "content-type"), expected[i].body.empty() ? "<none>" : "application/json");
  }
}

TEST_F(Client, FailuresOfTheService) {
  auto a = api(fake.url(), fake.session("reader@example.com"));
  fake.fault("/v1/account", support::FakeSync::Fault::Unauthorized);
  fake.fault("/v1/sync/pull", support::FakeSync::Fault::ServerError);
  fake.fault("/v1/sync/push", support::FakeSync::Fault::Malformed);
  auto signed_out = run(a.access());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "signed out: the session is no longer valid");
  auto down = run(a.pull(0));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "the sync service answered 500: down");
  auto garbage = run(a.push({}));
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), HasSubstr("unexpected answer from the sync service: "));
  EXPECT_THAT(garbage.error().message(), HasSubstr("line 1 column"));

  // No answer in time.
  fake.fault("/v1/account", support::FakeSync::Fault::Silent);
  // A second Api over the same account, whose client is given Duration{0, 300000000}, so that the
  // silent fault ends in a reach error.
  cloud::Api hurried(a.account(), cloud::Client(transfers, core::Duration{0, 300000000}));
  auto silent = run(hurried.access());
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error().message(), HasSubstr("couldn't reach the sync service: "));
}

// Scripts raw bodies to find which ones decode. A missing aiFilters defaults to Off, while an
// unknown value or a repeated member fails. A push answer needs a rejected array whose indexes are
// not negative.
TEST_F(Client, AnswersThatDoNotDecode) {
  support::ScriptedServer service;
  auto a = api(service.origin());
  struct Case {
    std::string body;
    bool ok;
  };
  // Re-scripts /v1/account before each call, so one Api serves every case.
  auto access = [&](const std::string& body) {
    service.on("/v1/account", support::Reply::ok(body, "application/json"));
    return run(a.access());
  };
  auto missing = access("{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ai_filters, cloud::AiFilters::Off);
  auto refused = access(R"({"aiFilters":"key-refused","plan":"free"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ai_filters, cloud::AiFilters::KeyRefused);
  EXPECT_FALSE(access(R"({"aiFilters":"sometimes"})"));
  EXPECT_FALSE(access(R"({"aiFilters":"on","aiFilters":"on"})")) << "a repeated member";

  const Case pushed[] = {{R"({"rejected":[]})", true},
                         {R"({"rejected":[{"index":0,"reason":"no"}]})", true},
                         {"{}", false},
                         {"", false},
                         {R"({"rejected":[{"index":-1,"reason":"no"}]})", false}};
  for (const auto& c : pushed) {
    service.on("/v1/sync/push", support::Reply::ok(c.body, "application/json"));
    EXPECT_EQ(static_cast<bool>(run(a.push({}))), c.ok) << c.body;
  }
  // One change that does not decode is skipped alone, named by its seq when that reads; the
  // page around it must decode.
  struct PulledCase {
    std::string body;
    bool ok;
    std::size_t changes = 0;
    std::vector<std::optional<std::int64_t>> skipped = {};
    std::optional<std::int64_t> last_seq = std::nullopt;
  };
  const std::string good = R"({"seq":1,"entity":"item","key":"k","field":"read_at","value":null,"hlc":"1-0-d"})";
  // In the third case the second change has a numeric hlc, so only it is skipped, under seq 2, and
  // last_seq is 2. In the fourth case neither {"seq":"2"} nor 7 has a readable seq, so both are
  // skipped as nullopt and last_seq stays 1, not the page's 2. A page lacking "more", or with
  // changes as an object, fails as a whole.
  const PulledCase pulled[] = {
      {R"({"changes":[)" + good + R"(],"seq":1,"more":false})", true, 1, {}, 1},
      {R"({"changes":[{"seq":7,"entity":"item","key":"k","field":"read_at","value":null}],"seq":7,"more":false})",
       true, 0, {7}, 7},
      {R"({"changes":[)" + good + R"(,{"seq":2,"entity":"item","key":"k","field":"read_at","value":1,"hlc":5}],"seq":2,"more":true})",
       true, 1, {2}, 2},
      {R"({"changes":[)" + good + R"(,{"seq":"2"},7],"seq":2,"more":true})", true, 1, {std::nullopt, std::nullopt}, 1},
      {R"({"changes":[],"seq":1})", false},
      {R"({"changes":{},"seq":1,"more":false})", false},
  };
  for (const auto& c : pulled) {
    SCOPED_TRACE(c.body);
    service.on("/v1/sync/pull", support::Reply::ok(c.body, "application/json"));
    auto page = run(a.pull(0));
    ASSERT_EQ(static_cast<bool>(page), c.ok);
    if (!page) {
      EXPECT_THAT(page.error().message(), HasSubstr("unexpected answer from the sync service: "));
      continue;
    }
    EXPECT_EQ(page->changes.size(), c.changes);
    std::vector<std::optional<std::int64_t>> skipped;
    for (const auto& u : page->skipped) {
      skipped.push_back(u.seq);
      EXPECT_FALSE(u.reason.empty());
    }
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(page->last_seq, c.last_seq);
  }

  // No redirect is followed: the status stands.
  service.on("/v1/account", support::Reply::redirect(302, service.url("/elsewhere")));
  auto moved = run(a.access());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().status(), 302);
  EXPECT_TRUE(service.requests("/elsewhere").empty());

  // post_json: a 2xx without a body is JSON null, with the headers.
  service.on("/api/auth/sign-out", support::Reply::ok("", "text/plain").header("x-seen", "yes"));
  auto c = client();
  // Even though the 2xx body is empty text/plain, the result is a null JSON body, and the response
  // headers are still returned.
  auto posted = run(cloud::post_json(c, service.url("/api/auth/sign-out"), nlohmann::json::object(), "tok"));
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->body.is_null());
  ASSERT_NE(posted->headers.find("x-seen"), nullptr);
}

TEST_F(Client, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    std::string base;
    bool allowed;
  };
  support::ScriptedServer local;
  local.on("/v1/account", support::Reply::ok("{}", "application/json"));
  const auto port = std::to_string(local.port());
  const Case cases[] = {
      {"http://127.0.0.1:" + port, true},   {"http://localhost:" + port, true},
      {"http://sync.example.com", false},   {"ftp://127.0.0.1:" + port, false},
      {"http://10.0.0.1:" + port, false},   {"not a url", false},
  };
  for (const auto& c : cases) {
    auto r = run(api(c.base).access());
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.base;
    if (!c.allowed) {
      EXPECT_THAT(r.error().message(), HasSubstr("couldn't reach the sync service: ")) << c.base;
    }
  }
  // Exactly the two loopback cases reached the local server, so the refused bases sent nothing
  // there.
  EXPECT_EQ(local.requests().size(), 2u);
}
