// Judging articles against a feed's filter texts: new articles of a fetch, the re-judging of
// stored ones after a change, and the task that announces its outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "filter.h"
#include "tuko/tuko_fixture.h"

namespace {

using json = nlohmann::json;
using store_test::article;
using store_test::document;
using store_test::must;
using support::FakeTuko;
using tuko_test::AiLibrary;

// The fake judges by title: "bad" in it is unwanted, "boom" gets 500, "stop" gets 401.
support::Reply judge_by_title(const json& q, std::chrono::milliseconds pause = {}) {
  // A missing or non-string title counts as empty and gets the low score.
  const auto& title = q["state"]["article"]["title"];
  std::string t = title.is_string() ? title.get<std::string>() : "";
  // Later checks override earlier ones, so a title holding both "boom" and "stop" gets 401.
  support::Reply r = FakeTuko::reply(FakeTuko::filter_answer(std::nullopt, t.find("bad") != std::string::npos ? 0.9 : 0.1));
  if (t.find("boom") != std::string::npos) r = support::Reply::with_status(500);
  if (t.find("stop") != std::string::npos) r = support::Reply::with_status(401);
  // Delays the reply headers, so tests can see how many questions are open at once.
  r.before_headers = pause;
  return r;
}

// Titles of the questions the fake received, in the order it recorded them.
std::vector<std::string> asked_titles(const FakeTuko& fake) {
  std::vector<std::string> out;
  for (const auto& q : fake.questions()) out.push_back(q["state"]["article"]["title"].get<std::string>());
  return out;
}

// Fixture with one feed named Site and a list that collects every event filters_changed announces.
class Filtering : public AiLibrary {
 public:
  model::Feed feed = add_feed("Site");
  std::vector<poller::PollerEvent> announced;

  // Stores text as the feed's unwanted filter, leaving the first field of Filters empty.
  void unwanted(const std::string& text) { must(db.set_filters(feed.id, filter::Filters{std::nullopt, text})); }

  // True when the item's hidden_at column is set.
  bool hidden(const std::string& guid) {
    return store_test::scalar(db, "SELECT hidden_at IS NOT NULL FROM items WHERE guid = '" + guid + "'") == 1;
  }
  // Hides directly in the table, bypassing the filter code.
  void hide(const std::string& guid) { store_test::exec(db, "UPDATE items SET hidden_at = 1 WHERE guid = '" + guid + "'"); }
  void star(const std::string& guid) { must(db.set_starred(id_of(feed.id, guid), true)); }

  // Runs rejected_new to completion, failing the test on error, and returns the guids judged
  // unwanted.
  std::vector<std::string> rejected(std::optional<tuko::Tuko> client, const core::ParsedFeed& doc) {
    return must(support::run(filter::rejected_new(pool, db, std::move(client), feed, doc)));
  }
  filter::Counts reapply(tuko::Tuko client) { return must(support::run(filter::reapply(pool, db, std::move(client), feed.id))); }
  // announce appends each event to `announced` for the test to inspect afterwards.
  void filters_changed(filter::Filters changed, std::optional<tuko::Tuko> client) {
    auto announce = [this](poller::PollerEvent e) { announced.push_back(std::move(e)); };
    support::run(filter::filters_changed(pool, db, announce, feed.id, feed.slug, std::move(changed), std::move(client)));
  }
};

// --- new articles of a fetch

TEST_F(Filtering, RejectedNewJudgesOnlyNewArticlesOneAtATime) {
  // "old" is stored beforehand, so only guids new to the feed are asked about.
  store(feed.id, document({article("old", "old bad", 10)}));
  unwanted("bad things");
  fake.on_ask([](const json& q) { return judge_by_title(q, std::chrono::milliseconds(20)); });
  auto doc = document({article("old", "old bad", 10), article("n1", "fine", 11), article("n2", "bad one", 12),
                       article("n2", "repeat of n2, bad", 13), article("n3", "bad two", 14), article("n4", "ok", 15)},
                      "Site's own title");
  // A repeated guid is judged once, by its first occurrence: n2 is asked as "bad one", never as
  // its repeat, and rejected with n3.
  EXPECT_EQ(rejected(saved_client(), doc), (std::vector<std::string>{"n2", "n3"}));
  EXPECT_EQ(asked_titles(fake), (std::vector<std::string>{"fine", "bad one", "bad two", "ok"}));
  // With 20 ms pauses, sending questions together would overlap them; a peak of one shows they
  // went out one after another.
  EXPECT_EQ(fake.peak_concurrency(), 1u);
  EXPECT_EQ(fake.questions()[0]["state"]["article"]["site"], "Site's own title");
}

// No filter text or no client means nothing is asked and nothing rejected; once the feed is
// unsubscribed the call fails with NotFound.
TEST_F(Filtering, RejectedNewNeedsAClientAndATextAndAFeed) {
  auto doc = document({article("n1", "bad", 11)});
  EXPECT_TRUE(rejected(saved_client(), doc).empty());  // no filter texts
  unwanted("bad");
  EXPECT_TRUE(rejected(std::nullopt, doc).empty());
  EXPECT_TRUE(fake.asks().empty());

  must(db.unsubscribe(feed.id));
  auto gone = support::run(filter::rejected_new(pool, db, saved_client(), feed, doc));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(db::DbError::Kind::NotFound));
}

// A 500 skips only its article and the pass continues; a 401 stops it, so "bad e" is never asked,
// and the key is recorded as refused.
TEST_F(Filtering, RejectedNewGoesOnAfterAFailureAndStopsAtARefusal) {
  unwanted("bad");
  fake.on_ask([](const json& q) { return judge_by_title(q); });
  auto doc = document({article("a", "bad a", 1), article("b", "boom", 2), article("c", "bad c", 3),
                       article("d", "stop", 4), article("e", "bad e", 5)});
  EXPECT_EQ(rejected(saved_client(), doc), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(asked_titles(fake), (std::vector<std::string>{"bad a", "boom", "bad c", "stop"}));
  EXPECT_TRUE(key_refused());
}

// --- stored articles after a change

class Reapply : public Filtering {
 public:
  // Twelve articles: "bad" ones and fine ones, some hidden already, one of them starred.
  void SetUp() override {
    std::vector<core::NewItem> items;
    for (int i = 0; i < 12; ++i) {
      std::string guid = "g" + std::to_string(i);
      // Odd indexes get "bad" titles: g1, g3, g5, g7, g9, g11.
      items.push_back(article(guid, (i % 2 ? "bad " : "fine ") + guid, 100 + i));
    }
    store(feed.id, document(std::move(items)));
    for (const char* g : {"g0", "g2", "g1"}) hide(g);  // g0, g2 fine but hidden; g1 bad and hidden
    star("g3");                                         // bad, starred
    unwanted("bad");
  }
};

TEST_F(Reapply, AtMostFourInFlightAndOnlyChangesCounted) {
  count_refusals();
  fake.on_ask([](const json& q) { return judge_by_title(q, std::chrono::milliseconds(100)); });
  // Newly hidden: g5, g7, g9, g11; newly shown: g0, g2. g1 stays hidden, g3 is never judged.
  EXPECT_EQ(reapply(saved_client()), (filter::Counts{4, 2}));
  // The 100 ms pause keeps questions open long enough for the pass to fill every in-flight place,
  // so the peak equals the limit exactly.
  EXPECT_EQ(fake.peak_concurrency(), filter::REAPPLY_IN_FLIGHT);
  // Eleven questions: all twelve articles except starred g3.
  EXPECT_EQ(fake.asks().size(), 11u);

  auto titles = asked_titles(fake);
  EXPECT_EQ(std::set<std::string>(titles.begin(), titles.end()).count("bad g3"), 0u);
  for (int i = 0; i < 12; ++i) {
    std::string g = "g" + std::to_string(i);
    // Final state: every odd-numbered article hidden except starred g3.
    EXPECT_EQ(hidden(g), i % 2 == 1 && i != 3) << g;
  }
  EXPECT_EQ(refusals(), 0);
}

TEST_F(Reapply, AFailedJudgementLeavesItsArticleAlone) {
  // Judged fine, it would be shown; its question gets 500, so it stays hidden.
  store(feed.id, document({article("gx", "fine boom", 200)}));
  hide("gx");
  fake.on_ask([](const json& q) { return judge_by_title(q); });
  // The counts stay {4, 2}: gx is neither shown nor counted, and the others are judged as before.
  EXPECT_EQ(reapply(saved_client()), (filter::Counts{4, 2}));
  EXPECT_TRUE(hidden("gx"));
}

// A 403 stops the pass: at most one batch of REAPPLY_IN_FLIGHT questions goes out, nothing
// changes, and the refusal is counted once although several answers failed.
TEST_F(Reapply, ARefusedKeyChangesNothingAndIsRecordedOnce) {
  count_refusals();
  fake.on_ask([](const json&) {
    auto r = support::Reply::with_status(403);
    r.before_headers = std::chrono::milliseconds(200);
    return r;
  });
  EXPECT_EQ(reapply(saved_client()), (filter::Counts{0, 0}));
  EXPECT_LE(fake.asks().size(), filter::REAPPLY_IN_FLIGHT);
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(hidden("g0") && hidden("g1") && hidden("g2"));
  EXPECT_FALSE(hidden("g5"));
}

TEST_F(Reapply, StoredTextsGoneShowsEverything) {
  must(db.set_filters(feed.id, filter::Filters{}));
  // With no texts stored, the hidden articles g0, g1 and g2 are shown without asking, giving
  // three.
  EXPECT_EQ(reapply(saved_client()), (filter::Counts{0, 3}));
  EXPECT_TRUE(fake.asks().empty());
}

TEST_F(Reapply, OutcomeIsAppliedInOneTransaction) {
  // Showing g0 fails after g5 ... were hidden in the same pass: none of it may stay.
  store_test::exec(db,
                   "CREATE TRIGGER no_show BEFORE UPDATE OF hidden_at ON items "
                   "WHEN NEW.hidden_at IS NULL AND OLD.guid = 'g0' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  fake.on_ask([](const json& q) { return judge_by_title(q); });
  auto r = support::run(filter::reapply(pool, db, saved_client(), feed.id));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::DbError::Kind::Sql)) << r.error();
  // Hiding g5 is undone along with the failed show, and g0 and g2 stay hidden.
  EXPECT_FALSE(hidden("g5"));
  EXPECT_TRUE(hidden("g0") && hidden("g2"));
}

// --- the task after the filters route stored a change

TEST_F(Reapply, FiltersChangedAnnouncesTheCounts) {
  fake.on_ask([](const json& q) { return judge_by_title(q); });
  // The announcement carries the same counts reapply returns, under the feed's slug.
  filters_changed(filter::Filters{std::nullopt, "bad"}, saved_client());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(poller::to_json(announced[0]), R"({"type":"feed_filtered","feed":")" + feed.slug + R"(","hidden":4,"shown":2})");
}

// Removing all texts needs no client: the three hidden articles are shown and the change
// announced.
TEST_F(Reapply, FiltersRemovedShowsAllWithoutAClient) {
  must(db.set_filters(feed.id, filter::Filters{}));
  filters_changed(filter::Filters{}, std::nullopt);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(poller::to_json(announced[0]), R"({"type":"feed_filtered","feed":")" + feed.slug + R"(","hidden":0,"shown":3})");
  EXPECT_FALSE(hidden("g0") || hidden("g1") || hidden("g2"));
}

// Without a client and with a text to apply, nothing changes and nothing is announced.
TEST_F(Reapply, FiltersWithoutAClientChangeNothingAndSayNothing) {
  filters_changed(filter::Filters{std::nullopt, "bad"}, std::nullopt);
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(hidden("g0"));
  EXPECT_FALSE(hidden("g5"));
}

// The only article is starred, so nothing is asked and the announcement reports zero hidden and
// zero shown.
TEST_F(Filtering, FiltersChangedOnAFeedWithOnlyStarredArticles) {
  store(feed.id, document({article("s", "bad", 1)}));
  star("s");
  unwanted("bad");
  filters_changed(filter::Filters{std::nullopt, "bad"}, saved_client());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(std::get<poller::FeedFiltered>(announced[0]).hidden, 0u);
  EXPECT_EQ(std::get<poller::FeedFiltered>(announced[0]).shown, 0u);
  EXPECT_TRUE(fake.asks().empty());
  EXPECT_FALSE(hidden("s"));
}

// Once the feed is unsubscribed, filters_changed ends without announcing anything.
TEST_F(Filtering, FiltersChangedOnAVanishedFeedAnnouncesNothing) {
  unwanted("bad");
  must(db.unsubscribe(feed.id));
  filters_changed(filter::Filters{std::nullopt, "bad"}, saved_client());
  EXPECT_TRUE(announced.empty());
}

}  // namespace
