// The settings and filter routes over real sockets.
#include "api/routes_fixture.h"

using namespace api_test;

namespace {

using SettingsTest = RoutesTest;

TEST_F(SettingsTest, ShowRemoveAndSwitch) {
  auto r = call("GET", "/api/settings");
  EXPECT_EQ(r.status, 200);
  // A fresh library has AI switched off and no key, so api_key is null rather than an object.
  EXPECT_EQ(r.body, R"({"ai_enabled":false,"api_key":null})");
  r = call("PUT", "/api/settings/ai", R"({"enabled":true})");
  // AI cannot be turned on without a saved key, while turning it off is always allowed.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"add a Orrinbay API key before turning on AI features"})");
  EXPECT_EQ(call("PUT", "/api/settings/ai", R"({"enabled":false})").status, 204);
  EXPECT_EQ(call("DELETE", "/api/settings/api-key").status, 204);  // nothing saved: still 204

  must(db.set_api_key("sk-abcdef"));
  // The refused flag does not block turning AI on; it only shows up as "refused" in the key
  // object.
  exec("UPDATE settings SET orrinbay_api_key_refused = 1");
  EXPECT_EQ(call("PUT", "/api/settings/ai", R"({"enabled":true})").status, 204);
  r = call("GET", "/api/settings");
  // The hint is the key's last four characters: "sk-abcdef" gives "cdef".
  EXPECT_EQ(r.body, R"({"ai_enabled":true,"api_key":{"hint":"cdef","refused":true}})");
  EXPECT_EQ(call("DELETE", "/api/settings/api-key").status, 204);
  // Deleting the key also switches AI off.
  EXPECT_EQ(call("GET", "/api/settings").body, R"({"ai_enabled":false,"api_key":null})");
  // An "enabled" that is missing or not a boolean is refused with 422 rather than 400.
  EXPECT_EQ(call("PUT", "/api/settings/ai", "{}").status, 422);
  EXPECT_EQ(call("PUT", "/api/settings/ai", R"({"enabled":"yes"})").status, 422);
}

// Without the settings row the route answers the same 404 body as an unknown path.
TEST_F(SettingsTest, MissingSettingsRowIsNotFound) {
  exec("DELETE FROM settings");
  auto r = call("GET", "/api/settings");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
}

// The filters are returned exactly as stored, including spaces; the slug "alpha" comes from the
// title "Alpha", and an unknown slug answers 404.
TEST_F(SettingsTest, FiltersAsStored) {
  add_feed("Alpha");
  EXPECT_EQ(call("GET", "/api/feeds/alpha/filters").body, R"({"wanted":null,"unwanted":null})");
  exec("UPDATE feeds SET filter_wanted = ' rust ', filter_unwanted = 'ads'");
  auto r = call("GET", "/api/feeds/alpha/filters");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"wanted":" rust ","unwanted":"ads"})");
  EXPECT_EQ(call("GET", "/api/feeds/nothing/filters").status, 404);
}

}  // namespace

namespace {

// Helpers for saving a key and reading the settings as JSON text.
struct SaveKeyTest : RoutesTest {
  Reply save(const std::string& body) { return call("PUT", "/api/settings/api-key", body); }
  std::string settings() { return call("GET", "/api/settings").body; }
};

TEST_F(SaveKeyTest, TrimmedKeyIsCheckedThenStored) {
  // The key is trimmed before anything else: "  sk-live-1234\n" is sent to the check and stored as
  // "sk-live-1234".
  auto r = save(R"({"key":"  sk-live-1234\n"})");
  EXPECT_EQ(r.status, 204) << r.body;
  // Exactly one check request must have gone out, and it carried the trimmed key as a bearer
  // token.
  ASSERT_EQ(tuko.key_checks().size(), 1u);
  EXPECT_EQ(*tuko.key_checks()[0].header("authorization"), "Bearer sk-live-1234");
  EXPECT_EQ(must(db.saved_api_key()), "sk-live-1234");
  // Saving a key leaves AI off; only the settings route switches it.
  EXPECT_EQ(settings(), R"({"ai_enabled":false,"api_key":{"hint":"1234","refused":false}})");
  // Four non-ASCII letters make the hint; a three-character key is its own hint.
  EXPECT_EQ(save(R"({"key":"key-ÄÖÜß"})").status, 204);
  // Each of Ä, Ö, Ü and ß takes two bytes in UTF-8, so the key's last four bytes would give only
  // "Üß"; the hint counts characters, not bytes.
  EXPECT_EQ(settings(), R"({"ai_enabled":false,"api_key":{"hint":"ÄÖÜß","refused":false}})");
  EXPECT_EQ(save(R"({"key":"abc"})").status, 204);
  EXPECT_NE(settings().find(R"("hint":"abc")"), std::string::npos);
}

// Saving a new key resets refused to false, and the AI switch that was on stays on.
TEST_F(SaveKeyTest, SavingClearsRefusedAndKeepsTheSwitch) {
  ai_on("sk-old-0000");
  exec("UPDATE settings SET orrinbay_api_key_refused = 1");
  EXPECT_EQ(save(R"({"key":"sk-new-9999"})").status, 204);
  EXPECT_EQ(settings(), R"({"ai_enabled":true,"api_key":{"hint":"9999","refused":false}})");
}

TEST_F(SaveKeyTest, RefusalsStoreNothing) {
  ai_on("sk-old-0000");
  exec("UPDATE settings SET orrinbay_api_key_refused = 1");
  const std::string before = settings();

  // A key that is all whitespace trims to nothing, so it is refused before any check request is
  // made.
  auto r = save(R"({"key":" \t "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"the API key is empty"})");
  EXPECT_TRUE(tuko.key_checks().empty());

  // A 401 and a 403 from the check both mean the key was not accepted, and both answer 400 with
  // the same text.
  for (unsigned status : {401u, 403u}) {
    tuko.on_key_check(support::Reply::with_status(status));
    r = save(R"({"key":"sk-bad"})");
    EXPECT_EQ(r.status, 400) << status;
    EXPECT_EQ(r.body, R"({"error":"Orrinbay didn't accept this key"})");
  }
  // Any other failed check answers 502, with the upstream status appended to the message.
  tuko.on_key_check(support::Reply::with_status(500));
  r = save(R"({"key":"sk-bad"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            R"x({"error":"Orrinbay couldn't be reached to check the key; try again (Orrinbay answered 500 Internal Server Error)"})x");

  // A control character cannot go into a header: no request is made.
  const auto checks = tuko.key_checks().size();
  r = save(R"({"key":"sk-a\u0001b"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"x({"error":"Orrinbay couldn't be reached to check the key; try again (could not reach Orrinbay: )x"))
      << r.body;
  EXPECT_EQ(tuko.key_checks().size(), checks);

  // After every refusal the settings are unchanged, with AI still on and refused still set, and
  // the old key is still the stored one.
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(must(db.saved_api_key()), "sk-old-0000");
  // A key that is not a string is refused with 422 before any trimming or check.
  EXPECT_EQ(save(R"({"key":5})").status, 422);
}

// When the key file cannot be written the answer is a generic 500, and the settings still show no
// key.
TEST_F(SaveKeyTest, UnusableKeyFileIsInternal) {
  break_key_file();
  auto r = save(R"({"key":"sk-live-1234"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  EXPECT_EQ(settings(), R"({"ai_enabled":false,"api_key":null})");
}

// Feed Alpha starts with three articles, and g3 is starred before each test runs.
struct SaveFiltersTest : RoutesTest {
  model::FeedId feed;
  // Subscribing when the fixture is built means the events caused by each save reach rx.
  poller::EventReceiver rx = poller.subscribe();

  void SetUp() override {
    RoutesTest::SetUp();
    feed = add_feed("Alpha").id;
    store(feed, document({article("g1", "Rust news", 100), article("g2", "Ads", 200),
                          article("g3", "Starred ad", 300)}, "Alpha"));
    exec("UPDATE items SET starred_at = 1 WHERE guid = 'g3'");
  }
  Reply save(const std::string& body) { return call("PUT", "/api/feeds/alpha/filters", body); }
  std::string stored() { return call("GET", "/api/feeds/alpha/filters").body; }
};

// Printing "none" for a missing event lets a failing EXPECT_EQ show which event arrived, if any.
std::string event_json(const std::optional<poller::PollerEvent>& e) {
  return e ? poller::to_json(*e) : "none";
}

TEST_F(SaveFiltersTest, UnchangedTextsChangeNothing) {
  exec("UPDATE feeds SET filter_wanted = 'rust'");
  // Saving trims both texts: "  rust\n" equals the stored "rust", and "   " trims to nothing,
  // which matches the null stored for unwanted. Nothing changed, so no event is sent.
  auto r = save(R"({"wanted":"  rust\n","unwanted":"   "})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(event_json(next_event(rx, 300ms)), "none");
  // No texts stored and none sent: the same.
  exec("UPDATE feeds SET filter_wanted = NULL");
  EXPECT_EQ(save("{}").status, 204);
  // An array body also answers 204 and changes nothing.
  EXPECT_EQ(save(R"(["", null])").status, 204);
  EXPECT_EQ(event_json(next_event(rx, 300ms)), "none");
}

TEST_F(SaveFiltersTest, ClearingShowsEverythingAgain) {
  exec("UPDATE feeds SET filter_unwanted = 'ads'");
  exec("UPDATE items SET hidden_at = 9 WHERE guid IN ('g2', 'g3')");
  // Both null and "" clear a text. Items g2 and g3 were hidden, so clearing shows both again, even
  // though g3 is starred.
  EXPECT_EQ(save(R"({"wanted":null,"unwanted":""})").status, 204);
  EXPECT_EQ(event_json(next_event(rx)), R"({"type":"feed_filtered","feed":"alpha","hidden":0,"shown":2})");
  EXPECT_EQ(stored(), R"({"wanted":null,"unwanted":null})");
  EXPECT_EQ(scalar("SELECT count(*) FROM items WHERE hidden_at IS NOT NULL"), 0);
}

TEST_F(SaveFiltersTest, NewTextsWithoutAClientAreOnlyStored) {
  exec("UPDATE items SET hidden_at = 9 WHERE guid = 'g2'");
  // AI off, then AI on with the key refused, then sync on.
  EXPECT_EQ(save(R"({"wanted":" rust "})").status, 204);
  // The text is trimmed on save, unlike the raw text written with exec in FiltersAsStored.
  EXPECT_EQ(stored(), R"({"wanted":"rust","unwanted":null})");
  ai_on();
  exec("UPDATE settings SET orrinbay_api_key_refused = 1");
  EXPECT_EQ(save(R"({"unwanted":"ads"})").status, 204);
  exec("UPDATE settings SET orrinbay_api_key_refused = 0");
  exec("UPDATE sync_state SET enabled = 1");
  // Each of the three states (AI off, key refused, sync on) stores the texts but judges nothing.
  // No event is sent, nothing is asked, and g2 stays the one hidden item.
  EXPECT_EQ(save(R"({"unwanted":"spam"})").status, 204);
  EXPECT_EQ(event_json(next_event(rx, 500ms)), "none");
  EXPECT_TRUE(tuko.asks().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM items WHERE hidden_at IS NOT NULL"), 1);
}

TEST_F(SaveFiltersTest, NewTextsAreJudgedInTheBackground) {
  ai_on();
  // The fake answer scores an article at 0.9 when its question mentions "Ads" and at 0.1
  // otherwise, so only g2 should end up hidden.
  tuko.on_ask([](const nlohmann::json& q) {
    const bool ad = q.dump().find("Ads") != std::string::npos;
    return support::FakeTuko::reply(support::FakeTuko::filter_answer(std::nullopt, ad ? 0.9 : 0.1));
  });
  EXPECT_EQ(save(R"({"unwanted":"ads"})").status, 204);
  // One item becomes hidden; none was hidden before, so none is shown.
  EXPECT_EQ(event_json(next_event(rx)), R"({"type":"feed_filtered","feed":"alpha","hidden":1,"shown":0})");
  EXPECT_EQ(tuko.asks().size(), 2u);  // the starred article is not judged
  EXPECT_EQ(scalar("SELECT count(*) FROM items WHERE hidden_at IS NOT NULL"), 1);
  EXPECT_EQ(scalar("SELECT hidden_at IS NOT NULL FROM items WHERE guid = 'g2'"), 1);
}

// The texts are stored before the key is read, so they remain stored even though the answer is 500
// and no judging event follows.
TEST_F(SaveFiltersTest, UnreadableKeyIsInternalWithTheTextsStored) {
  ai_on();
  break_key_file();
  auto r = save(R"({"wanted":"rust"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  EXPECT_EQ(stored(), R"({"wanted":"rust","unwanted":null})");
  EXPECT_EQ(event_json(next_event(rx, 300ms)), "none");
}

TEST_F(SaveFiltersTest, UnknownFeedAndBadBodies) {
  EXPECT_EQ(call("PUT", "/api/feeds/nothing/filters", "{}").status, 404);
  // The body is checked before the feed is looked up: a number for "wanted" answers 422 even for
  // an unknown feed.
  EXPECT_EQ(call("PUT", "/api/feeds/nothing/filters", R"({"wanted":1})").status, 422);
  auto r = call("POST", "/api/feeds/alpha/filters", "{}");
  EXPECT_EQ(r.status, 405);
  // The route accepts only GET, HEAD and PUT, so a POST answers 405 and the Allow header lists
  // those three.
  EXPECT_EQ(r.header("allow"), "GET,HEAD,PUT");
}

}  // namespace
