/*
 * Runs poller::run_batch over the feeds due in a temporary library, fetching from scripted HTTP
 * servers, some of which share a meter of concurrent requests. Each run's JSON events, drained
 * from an EventChannel, are checked along with the stored schedule columns: batch_started, then
 * feed_refreshed or feed_failed, then batch_finished. Tests cover the batch and per-origin fetch
 * limits and the bound on fetched bodies waiting for parsing. They cover the online or offline
 * verdict drawn from failures and a probe of a feed that is not due, and hiding items the agent
 * rejects. They also cover scheduling after 304 and 429, permanent redirects, and deletion during
 * a fetch.
 */
#include "poller/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/schedule.h"
#include "poller_fixture.h"
#include "support/fake_tuko.h"
#include "support/run.h"

namespace {

using namespace poller_test;
using poller::BatchHealth;
using support::Reply;
using support::ScriptedServer;

// These build the exact JSON text of each event. Values are inserted unescaped, so only plain
// slugs and messages compare correctly.
std::string started(std::size_t n) { return R"({"type":"batch_started","feeds":)" + std::to_string(n) + "}"; }
std::string finished(const char* health) { return std::string(R"({"type":"batch_finished","health":")") + health + "\"}"; }
std::string refreshed(const model::Feed& f, std::uint64_t n) {
  return R"({"type":"feed_refreshed","feed":")" + f.slug + R"(","new_items":)" + std::to_string(n) + "}";
}
std::string failed(const model::Feed& f, const std::string& text) {
  return R"({"type":"feed_failed","feed":")" + f.slug + R"(","error":")" + text + "\"}";
}

// The receiver subscribes when the fixture is built, before any batch, so drain sees every event
// from batch_started on. now is read once so due times and expected schedules agree.
class Batch : public PollerLibrary {
 public:
  poller::EventChannel channel{pool.get_executor(), poller::EVENT_CAPACITY};
  poller::EventReceiver rx = channel.subscribe();
  core::Instant now = core::Instant::now();

  // Runs the feeds due now as one batch on a single event-loop thread.
  BatchHealth run_due(const fetch::Fetcher& with, std::optional<tuko::Tuko> ai = std::nullopt) {
    auto feeds = must(db.feeds_due(now));
    return support::run(poller::run_batch(pool, db, with, std::move(ai), channel.sender(), std::move(feeds), now));
  }
  BatchHealth run_due() { return run_due(fetcher); }

  // Not due in this batch, but a probe candidate (no errors).
  model::Feed candidate(const std::string& url) { return subscribe(url, now.secs + 86400); }
};

TEST(Origin, IsSchemeHostAndNonDefaultPort) {
  // Per these cases, origin lowercases the host, drops the scheme's default port but keeps any
  // other, keeps IPv6 brackets, and gives "null" for a file address.
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.COM/feed.xml?x=1", "https://example.com"},
      {"https://example.com:443/a", "https://example.com"},
      {"http://example.com/a", "http://example.com"},
      {"http://example.com:8080/a", "http://example.com:8080"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"file:///tmp/feed.xml", "null"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(poller::origin(address(in)), out) << in;
}

TEST_F(Batch, NeverMoreThanEightFetchesAtOnce) {
  auto meter = std::make_shared<support::ConcurrencyMeter>();
  std::vector<std::unique_ptr<ScriptedServer>> sites;
  // Twenty 200ms replies overlap long enough for the meter's peak to reach the batch limit
  // exactly, and every feed is still refreshed.
  for (int i = 0; i < 20; ++i) {
    sites.push_back(std::make_unique<ScriptedServer>(meter));
    sites.back()->on("/feed", slow(feed_reply(rss(hourly(2, now.secs))), 200ms));
    subscribe(sites.back()->url("/feed"));
  }
  EXPECT_EQ(run_due(), BatchHealth::Online);
  EXPECT_EQ(meter->peak(), poller::BATCH_FETCHES);
  auto events = drain(rx);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.find("feed_refreshed") != std::string::npos; }),
            20);
}

// Transfers end faster than their bodies are parsed: the bodies wait in a bounded number of
// places, and a fetch that finds none keeps its network permits, so no further feed is asked.
TEST_F(Batch, FetchedBodiesWaitingForTheParserAreBounded) {
  // The single parser thread is blocked by a task waiting on the promise, so no body is parsed
  // until open is set.
  boost::asio::thread_pool parser{1};
  fetch::Fetcher parsing_later{parser, fetcher.transfers(), core::Duration::seconds(10)};
  std::promise<void> open;
  boost::asio::post(parser, [gate = open.get_future()] { gate.wait(); });  // no parse starts

  std::vector<std::unique_ptr<ScriptedServer>> sites;
  for (int i = 0; i < 20; ++i) {
    sites.push_back(std::make_unique<ScriptedServer>());
    sites.back()->on("/feed", feed_reply(rss(hourly(2, now.secs))));
    subscribe(sites.back()->url("/feed"));
  }
  auto asked = [&] {
    std::size_t n = 0;
    for (const auto& s : sites) n += s->requests().size();
    return n;
  };
  auto batch = std::async(std::launch::async, [&] { return run_due(parsing_later); });
  // With parsing blocked, requests stop at the parse slots plus the permits held by fetches that
  // found no slot. The loop waits up to 5s for that count, then 300ms more to show that no further
  // request is made.
  constexpr std::size_t kHeld = poller::BATCH_PARSES + poller::BATCH_FETCHES;
  for (int i = 0; i < 500 && asked() < kHeld; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(asked(), kHeld);

  // Freeing the parser lets each held body be parsed and the remaining feeds be fetched.
  open.set_value();
  EXPECT_EQ(batch.get(), BatchHealth::Online);
  EXPECT_EQ(asked(), 20u);
  auto events = drain(rx);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.find("feed_refreshed") != std::string::npos; }),
            20);
}

TEST_F(Batch, AFeedWaitingForItsOriginHoldsUpNoOtherOrigin) {
  auto meter = std::make_shared<support::ConcurrencyMeter>();
  ScriptedServer busy(meter), other(meter);
  std::vector<model::Feed> queued;
  // Ten 300ms feeds on one origin, which allows only ORIGIN_FETCHES of them at a time.
  for (int i = 0; i < 10; ++i) {
    std::string path = "/" + std::to_string(i);
    busy.on(path, slow(feed_reply(rss(hourly(1, now.secs))), 300ms));
    queued.push_back(subscribe(busy.url(path)));
  }
  other.on("/feed", feed_reply(rss(hourly(1, now.secs))));
  auto last = subscribe(other.url("/feed"));  // last in the due list

  EXPECT_EQ(run_due(), BatchHealth::Online);
  EXPECT_EQ(meter->peak(busy.host()), poller::ORIGIN_FETCHES);
  auto events = drain(rx);
  // Thirteen events: the start, eleven refreshes and the finish.
  ASSERT_EQ(events.size(), 13u);
  // Ten feeds queue for their origin without taking batch permits, so the other origin's
  // feed is fetched at once and recorded first.
  EXPECT_EQ(events[1], refreshed(last, 1));
}

// Connectivity verdicts. Each failing feed sits on an origin of its own kind; the probe
// candidate (when there is one) is an error-free feed that is not due.
enum class Site { Refused, Timeout, NotFound, Ok };
// The candidate kinds place the probe on a failed origin, on a refused or timing-out origin of its
// own, or on an answering server that replies 304 or with no feed.
enum class Candidate { None, OnFailedOrigin, Refused, Timeout, NotModified, Unparsable };

// One verdict scenario: the kinds of the due feeds, the candidate and the expected batch health.
struct OfflineCase {
  const char* name;
  std::vector<Site> feeds;
  Candidate candidate;
  BatchHealth health;
  bool probe_asked;  // checked where the candidate's server can count requests
};

// Lets gtest name a case by its name field in failure output.
void PrintTo(const OfflineCase& c, std::ostream* os) { *os << c.name; }

class Connectivity : public Batch, public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(Connectivity, OfflineOnlyOnPositiveEvidence) {
  const auto& c = GetParam();
  // A 300ms timeout turns the 5s slow replies into timeouts.
  fetch::Fetcher impatient(pool, transfer::Transfers(pool.get_executor(), stop), core::Duration{0, 300'000'000});
  ScriptedServer hang, hang_candidate, answering, candidates;
  // hang serves the timing-out feeds and the candidate on a failed origin. hang_candidate is a
  // separate origin for a candidate that times out.
  hang.on("/candidate", slow(feed_reply(rss(hourly(1, now.secs))), 5s));
  hang_candidate.on("/feed", slow(feed_reply(rss(hourly(1, now.secs))), 5s));
  answering.on("/ok", feed_reply(rss(hourly(1, now.secs))));
  candidates.on("/not-modified", Reply::with_status(304));
  candidates.on("/unparsable", Reply::ok("this is no feed"));

  std::vector<std::pair<model::Feed, Site>> feeds;
  int n = 0;
  for (Site s : c.feeds) {
    std::string path = "/feed" + std::to_string(++n);
    std::string url;
    switch (s) {
      case Site::Refused: url = dead_origin() + path; break;
      case Site::Timeout:
        hang.on(path, slow(Reply::ok("late"), 5s));
        url = hang.url(path);
        break;
      case Site::NotFound: url = answering.url(path); break;
      case Site::Ok: url = answering.url("/ok"); break;
    }
    feeds.emplace_back(subscribe(url), s);
  }
  // Set only for candidates on the counting server, whose requests are then checked against
  // probe_asked.
  const char* candidate_path = nullptr;
  switch (c.candidate) {
    case Candidate::None: break;
    case Candidate::OnFailedOrigin: candidate(hang.url("/candidate")); break;
    case Candidate::Refused: candidate(dead_origin() + "/feed"); break;
    case Candidate::Timeout: candidate(hang_candidate.url("/feed")); break;
    case Candidate::NotModified: candidate(candidates.url(candidate_path = "/not-modified")); break;
    case Candidate::Unparsable: candidate(candidates.url(candidate_path = "/unparsable")); break;
  }

  EXPECT_EQ(run_due(impatient), c.health);
  auto events = drain(rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), finished(c.health == BatchHealth::Online ? "online" : "offline"));
  if (candidate_path) {
    EXPECT_EQ(candidates.requests(candidate_path).size(), c.probe_asked ? 1u : 0u);
  }
  if (c.candidate == Candidate::OnFailedOrigin) {
    EXPECT_TRUE(hang.requests("/candidate").empty());
  }

  for (const auto& [feed, site] : feeds) {
    if (site == Site::Ok) continue;
    std::string error = site == Site::Timeout    ? "request timed out"
                        : site == Site::NotFound ? "server responded with 404"
                                                 : "";
    bool announced = std::any_of(events.begin(), events.end(), [&](const std::string& e) {
      return e.find("feed_failed") != std::string::npos && e.find(feed.slug) != std::string::npos;
    });
    if (c.health == BatchHealth::Offline) {
      // Offline: the failure is not counted. The feed is retried one minute later with no error
      // recorded and no feed_failed event.
      EXPECT_EQ(column(feed, "next_fetch_at"), now.secs + 60);
      EXPECT_EQ(column(feed, "error_count"), 0);
      EXPECT_EQ(text("SELECT last_error FROM feeds WHERE id = " + std::to_string(feed.id.value)), "NULL");
      EXPECT_FALSE(announced);
    } else {
      // Online: each failure is counted, pushes the next fetch past one minute and is announced. A
      // refused connection has no fixed error text to check.
      EXPECT_EQ(column(feed, "error_count"), 1);
      EXPECT_GT(column(feed, "next_fetch_at"), now.secs + 60);
      if (!error.empty()) {
        EXPECT_EQ(std::count(events.begin(), events.end(), failed(feed, error)), 1);
      }
      EXPECT_TRUE(announced);
    }
  }
}

// Offline needs every due feed to fail with a refused connection or a timeout, and the probe on a
// fresh origin to fail too. An answering probe, even with 304 or no feed, gives Online. So do a
// 404 or a success among the feeds, no candidate at all, or a candidate only on an already failed
// origin. In the last four cases the probe is not asked.
INSTANTIATE_TEST_SUITE_P(
    Batch, Connectivity,
    ::testing::Values(
        OfflineCase{"NetworkErrorsEverywhere", {Site::Refused, Site::Refused}, Candidate::Refused,
                    BatchHealth::Offline, true},
        OfflineCase{"TimeoutsAndACandidateTimingOut", {Site::Timeout, Site::Refused}, Candidate::Timeout,
                    BatchHealth::Offline, true},
        OfflineCase{"TimeoutsButTheCandidateAnswers", {Site::Timeout, Site::Timeout}, Candidate::NotModified,
                    BatchHealth::Online, true},
        OfflineCase{"CandidateAnswersWithNoFeed", {Site::Refused}, Candidate::Unparsable, BatchHealth::Online,
                    true},
        OfflineCase{"OnlyCandidateOnAFailedOrigin", {Site::Timeout}, Candidate::OnFailedOrigin,
                    BatchHealth::Online, false},
        OfflineCase{"NoCandidate", {Site::Refused}, Candidate::None, BatchHealth::Online, false},
        OfflineCase{"OneNotFoundAmongTimeouts", {Site::NotFound, Site::Timeout, Site::Timeout},
                    Candidate::NotModified, BatchHealth::Online, false},
        OfflineCase{"OneSuccessAmongNetworkErrors", {Site::Ok, Site::Refused, Site::Refused},
                    Candidate::NotModified, BatchHealth::Online, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Batch, AnnouncesSuccessesAsRecordedThenOnlineFailuresThenTheEnd) {
  ScriptedServer site;
  site.on("/late", slow(feed_reply(rss(hourly(2, now.secs))), 400ms));
  site.on("/missing", Reply::with_status(404));
  site.on("/early", feed_reply(rss(hourly(3, now.secs))));
  site.on("/broken", slow(Reply::with_status(500), 200ms));
  auto late = subscribe(site.url("/late"));
  auto missing = subscribe(site.url("/missing"));
  auto early = subscribe(site.url("/early"));
  auto broken = subscribe(site.url("/broken"));

  // Successes are announced as they are stored. Online failures are held back until after every
  // success and come just before batch_finished.
  EXPECT_EQ(run_due(), BatchHealth::Online);
  // Finish order: missing, early, broken, late (two at a time on this origin).
  std::vector<std::string> want{started(4),
                                refreshed(early, 3),
                                refreshed(late, 2),
                                failed(missing, "server responded with 404"),
                                failed(broken, "server responded with 500"),
                                finished("online")};
  EXPECT_EQ(drain(rx), want);
}

TEST_F(Batch, AnEmptyBatchStillStartsAndFinishes) {
  // With nothing due, the start reports zero feeds and the batch is still online.
  EXPECT_EQ(run_due(), BatchHealth::Online);
  std::vector<std::string> want{started(0), finished("online")};
  EXPECT_EQ(drain(rx), want);
}

// Five articles of which two are stored already; the agent rejects one of the three new ones.
struct JudgingCase {
  // Each row gives the expected new_items count, hidden rows and questions the agent receives.
  const char* name;
  bool ai;
  bool filters;
  std::uint64_t new_items;
  std::int64_t hidden;
  std::size_t questions;
};

void PrintTo(const JudgingCase& c, std::ostream* os) { *os << c.name; }

class Judging : public Batch, public ::testing::WithParamInterface<JudgingCase> {};

TEST_P(Judging, NewItemsLeaveOutTheRejectedOnes) {
  const auto& c = GetParam();
  support::FakeTuko agent;
  agent.on_ask([](const nlohmann::json& q) {
    bool reject = q.at("state").at("article").at("title") == "Title a2";
    return support::FakeTuko::reply(support::FakeTuko::filter_answer(std::nullopt, reject ? 0.9 : 0.1));
  });
  ScriptedServer site;
  auto entries = hourly(5, now.secs);
  site.on("/feed", feed_reply(rss(entries)));
  auto feed = subscribe(site.url("/feed"));
  store(feed.id, store_test::document({store_test::article("a4", "Title a4", entries[3].published),
                                       store_test::article("a5", "Title a5", entries[4].published)}));
  // Two of the five entries are stored before the batch, so the fetch brings three new ones.
  must(db.refresh(model::RefreshScope{model::RefreshScope::Feed{feed.id}}, {0, 0}));
  if (c.filters) must(db.set_filters(feed.id, filter::Filters::make(std::nullopt, "no gossip")));

  std::optional<tuko::Tuko> ai;
  if (c.ai) {
    // The agent is built only after the API key is set and AI is enabled, with the fake agent's
    // endpoint as its address.
    must(db.set_api_key("sk-test"));
    must(db.set_ai_enabled(true));
    ai = *must(support::run(tuko::Tuko::from_settings(pool, tuko::client(fetcher.transfers()), db, address(agent.endpoint()))));
  }
  EXPECT_EQ(run_due(fetcher, ai), BatchHealth::Online);

  // With both the agent and filters, each of the three new articles is asked about once, a2 is
  // hidden and 2 new items are reported. Without either, nothing is asked and all three count.
  std::vector<std::string> want{started(1), refreshed(feed, c.new_items), finished("online")};
  EXPECT_EQ(drain(rx), want);
  EXPECT_EQ(items_of(feed), 5);
  EXPECT_EQ(items_of(feed, "hidden_at IS NOT NULL"), c.hidden);
  if (c.hidden) {
    EXPECT_EQ(items_of(feed, "hidden_at IS NOT NULL AND guid = 'a2'"), 1);
  }
  EXPECT_EQ(agent.questions().size(), c.questions);
}

INSTANTIATE_TEST_SUITE_P(Batch, Judging,
                         ::testing::Values(JudgingCase{"WithAgentAndFilters", true, true, 2, 1, 3},
                                           JudgingCase{"WithoutAgent", false, true, 3, 0, 0},
                                           JudgingCase{"WithoutFilters", true, false, 3, 0, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Batch, NotModifiedIsScheduledFromTheStoredTimes) {
  ScriptedServer site;
  site.on("/feed", Reply::with_status(304));
  auto feed = subscribe(site.url("/feed"));
  std::vector<core::NewItem> stored;
  std::vector<core::Instant> times;
  for (int i = 0; i < 25; ++i) {
    // Times step back 7200s with offsets of 0, 600 or 1200s; for example, i=4 gives now - 28800 -
    // 600.
    std::int64_t t = now.secs - 7200 * i - (i % 3) * 600;
    stored.push_back(store_test::article("s" + std::to_string(i), "S", t));
    times.push_back({t, 0});
  }
  store(feed.id, store_test::document(stored));
  must(db.refresh(model::RefreshScope{model::RefreshScope::Feed{feed.id}}, {0, 0}));

  EXPECT_EQ(run_due(), BatchHealth::Online);
  std::vector<std::string> want{started(1), refreshed(feed, 0), finished("online")};
  EXPECT_EQ(drain(rx), want);
  // Only the 20 newest stored times count.
  auto newest = std::vector<core::Instant>(times.begin(), times.begin() + 20);
  auto interval = core::schedule::adaptive_interval(newest, now);
  // The same schedule functions, seeded with the feed id for jitter, give the expected next fetch
  // after the 304.
  auto next = core::schedule::next_fetch_at(now, core::schedule::Outcome::Success{}, interval, feed.id.value);
  EXPECT_EQ(column(feed, "next_fetch_at"), db::ts(next));
  EXPECT_EQ(column(feed, "error_count"), 0);
}

TEST_F(Batch, AServerAskingToWaitIsHeardWhileOnline) {
  ScriptedServer site;
  site.on("/feed", Reply::with_status(429).header("Retry-After", "120"));
  auto feed = subscribe(site.url("/feed"));
  // An earlier recorded failure, so this 429 brings the error count to 2.
  must(db.record_fetch(feed.id, model::FetchRecord{model::FetchRecord::Failed{"earlier"}}, {0, 0}, {0, 0}));

  EXPECT_EQ(run_due(), BatchHealth::Online);
  auto delay = core::Duration::seconds(120);
  // Retry-After 120 sets the next fetch to now + 120s plus that delay's jitter for this feed.
  EXPECT_EQ(column(feed, "next_fetch_at"), db::ts(now + delay + core::schedule::jitter(delay, feed.id.value)));
  EXPECT_EQ(column(feed, "error_count"), 2);
  std::vector<std::string> want{started(1), failed(feed, "server asked to retry later"), finished("online")};
  EXPECT_EQ(drain(rx), want);
}

TEST_F(Batch, APermanentMoveIsStoredUnlessTheAddressIsTaken) {
  ScriptedServer site;
  site.on("/old", Reply::redirect(301, "/new"));
  site.on("/older", Reply::redirect(308, "/taken"));
  site.on("/new", feed_reply(rss(hourly(1, now.secs))));
  site.on("/taken", feed_reply(rss(hourly(1, now.secs))));
  auto moved = subscribe(site.url("/old"));
  auto clashing = subscribe(site.url("/older"));
  // /taken is subscribed but not due, so it only occupies the address the 308 points to.
  subscribe(site.url("/taken"), now.secs + 86400);

  EXPECT_EQ(run_due(), BatchHealth::Online);
  EXPECT_EQ(reload(moved).url.href(), site.url("/new"));
  // The 301 target is free and is stored; the 308 target is taken, so the old address stays. Both
  // feeds still refresh without an error.
  EXPECT_EQ(reload(clashing).url.href(), site.url("/older"));
  auto events = drain(rx);
  EXPECT_EQ(std::count(events.begin(), events.end(), refreshed(moved, 1)), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), refreshed(clashing, 1)), 1);
  EXPECT_EQ(column(clashing, "error_count"), 0);
}

TEST_F(Batch, AFeedDeletedWhileFetchedIsNeitherStoredNorAnnounced) {
  ScriptedServer site;
  // The handlers are registered after subscribing because the /gone handler needs gone.id.
  auto kept = subscribe(site.url("/kept"));
  auto gone = subscribe(site.url("/gone"));
  site.on("/kept", feed_reply(rss(hourly(1, now.secs))));
  // Unsubscribes its own feed while the request is in flight. The batch then stores nothing and
  // announces nothing for it, leaving kept's single item.
  site.on("/gone", [&](const support::Request&) {
    must(db.unsubscribe(gone.id));
    return feed_reply(rss(hourly(1, now.secs)));
  });

  EXPECT_EQ(run_due(), BatchHealth::Online);
  std::vector<std::string> want{started(2), refreshed(kept, 1), finished("online")};
  EXPECT_EQ(drain(rx), want);
  EXPECT_EQ(store_test::scalar(db, "SELECT count(*) FROM items"), 1);
}

}  // namespace
