/*
 * Runs pollers on a four-thread io_context against a temporary library and loopback sites. The
 * tests check timing, the polling lock, wake-ups, resyncs, the active switch and cancellation
 * through the events each poller announces. The Loop fixture spawns a poller for each start() call
 * and takes a receiver for it at once. A detached coroutine copies that poller's events into its
 * EventLog, so the test thread can sleep or wait on the log while the pollers run. await() lets
 * the test thread block on a coroutine through a future. Teardown cancels and awaits every started
 * poller before it releases the loop threads.
 */
#include "poller/loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "poller_fixture.h"
#include "support/fake_tuko.h"

namespace {

namespace asio = boost::asio;
using namespace poller_test;
using larkspindle::shutdown::ShutdownToken;
using support::Reply;
using support::ScriptedServer;

// The exact JSON of a Resync event, as EventLog::count matches it whole.
const std::string kResync = R"({"type":"resync"})";
// These are substring matches, so they find events of a kind whatever their fields hold.
bool is_start(const std::string& e) { return e.find("batch_started") != std::string::npos; }
bool is_finish(const std::string& e) { return e.find("batch_finished") != std::string::npos; }
std::size_t starts(const std::vector<std::string>& ev) { return std::count_if(ev.begin(), ev.end(), is_start); }

// Pollers on a multi-threaded event loop, as a server runs them.
class Loop : public PollerLibrary {
 public:
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued, so the threads stay up until the
  // destructor resets the guard.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  poller::Timing fast{std::chrono::milliseconds(200), std::chrono::milliseconds(100)};
  url::Url endpoint = address("http://127.0.0.1:9/v1/agent");  // AI is off: never asked

  // One running poller: its handle and task, the token that stops it, and the log its follower
  // writes.
  struct Started {
    poller::Spawned spawned;
    ShutdownToken token;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    poller::PollerHandle& handle() { return spawned.handle; }
  };
  // Holding shared_ptrs keeps each Started in place, so the reference start() returns stays valid
  // as this vector grows.
  std::vector<std::shared_ptr<Started>> started;

  Loop() {
    // All four threads run the same io_context, so pollers, followers and awaited coroutines run
    // alongside the blocked test thread.
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() override {
    // Every poller is stopped and awaited before the work guard is released and the threads are
    // joined, so no poller task is left on the loop as it winds down.
    for (auto& s : started) {
      s->token.cancel();
      await(s->spawned.task.wait());
    }
    work.reset();
    for (auto& t : threads) t.join();
  }

  template <class T>
  T await(asio::awaitable<T> task) {
    // Spawns the coroutine on the loop and blocks the calling thread on its future; get() rethrows
    // an exception thrown inside the coroutine.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  void await(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::use_future).get(); }

  // Starts a poller and follows its events from the start.
  Started& start(const db::Db& library, ShutdownToken token) {
    // Started keeps a copy of `token`; cancelling that copy or the caller's token stops the
    // poller, as the tests below rely on.
    auto s = std::make_shared<Started>(
        Started{poller::spawn(io.get_executor(), pool, library, fetcher, endpoint, token, fast), token});
    // The receiver is taken on the test thread, so the log is following the poller when start()
    // returns.
    auto rx = s->spawned.handle.subscribe();
    auto follow = [](poller::EventReceiver r, std::shared_ptr<EventLog> log) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await r.recv();
        // Only events are logged; any other message, such as a lag report, is skipped and the loop
        // continues.
        if (auto* e = std::get_if<poller::PollerEvent>(&m)) log->add(*e);
        // Closed ends the follower and marks the log closed, which is what wait_closed() waits
        // for.
        if (std::holds_alternative<signals::Closed>(m)) break;
      }
      log->close();
    };
    asio::co_spawn(io, follow(std::move(rx), s->log), asio::detached);
    started.push_back(s);
    return *s;
  }
  // Uses the fixture's library and its `stop` token, which PollerLibrary's destructor also
  // cancels.
  Started& start() { return start(db, stop); }

  void refresh(Started& s, const model::Feed& f) {
    // Asks the poller to refresh just this feed and waits for its reply; a false reply fails the
    // test.
    model::RefreshScope scope{model::RefreshScope::Feed{f.id}};
    auto done = await(s.handle().refresh(scope));
    ASSERT_TRUE(done);
  }
  // One day ahead, e.g. now 1000 gives 87400. A feed subscribed with it is not due until a test
  // refreshes it or moves its time.
  std::int64_t later() { return core::Instant::now().secs + 86400; }
};

TEST(LockFile, IsExclusiveAndLeftInPlace) {
  store_test::TempDir dir;
  std::string library = dir.file("lib.db");
  // The lock file sits beside the library. A pre-existing file with content and mode 0644 checks
  // that locking reuses it as it is.
  std::string path = library + ".poller.lock";
  {
    std::ofstream(path) << "kept";
  }
  ::chmod(path.c_str(), 0644);
  {
    // The lock lasts as long as the returned value, so leaving this block releases it.
    auto first = poller::try_lock_polling(library);
    ASSERT_TRUE(first);
    EXPECT_FALSE(poller::try_lock_polling(library));  // another open file, even in this process
  }
  EXPECT_TRUE(poller::try_lock_polling(library));  // released with the file
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");  // never truncated or removed

  std::string fresh = dir.file("new.db");
  // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
  // 022, for example, a new lock file must get mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(poller::try_lock_polling(fresh));
  struct stat st{};
  ASSERT_EQ(::stat((fresh + ".poller.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Loop, SleepsUntilTheNextDueFeedWithinOneAndSixtySeconds) {
  // The sleep is clamped. It is 60 seconds when there are no feeds or none is due within a minute,
  // and one second when a feed is already overdue.
  auto sleep = [&] { return await(poller::time_until_next_due(pool, db)); };
  EXPECT_EQ(sleep(), core::Duration::seconds(60));  // no feeds

  auto feed = subscribe("https://example.com/feed", later());
  EXPECT_EQ(sleep(), core::Duration::seconds(60));
  auto set_due = [&](std::int64_t at) {
    store_test::exec(db, "UPDATE feeds SET next_fetch_at = " + std::to_string(at) +
                             " WHERE id = " + std::to_string(feed.id.value));
  };
  // Writing next_fetch_at through SQL makes the feed overdue without going through the poller.
  set_due(0);
  EXPECT_EQ(sleep(), core::Duration::seconds(1));
  set_due(core::Instant::now().secs + 45);
  auto left = sleep();
  // The margin allows for time spent since the feed was set 45 seconds ahead, so anything from 43
  // to 45 seconds passes.
  EXPECT_GT(left, core::Duration::seconds(43));
  EXPECT_LE(left, core::Duration::seconds(45));
}

TEST_F(Loop, WakesDuringABatchGiveOneMoreCycle) {
  ScriptedServer site;
  auto feed = subscribe(site.url("/feed"), later());
  auto& p = start();
  std::atomic<int> fetches = 0;
  // Retry-After 0 keeps the feed due, so every cycle fetches it; without a wake-up the
  // loop sleeps the minimum second between cycles.
  site.on("/feed", [&](const support::Request&) {
    // On the first fetch, three wake-ups arrive while the batch is still running.
    if (++fetches == 1)
      for (int i = 0; i < 3; ++i) p.handle().wake();
    return slow(Reply::with_status(429).header("Retry-After", "0"), 300ms);
  });
  refresh(p, feed);

  // Three batch starts give two gaps to measure: from finish 0 to start 1 and from finish 1 to
  // start 2.
  ASSERT_TRUE(p.log->wait_until([](const auto& ev) { return starts(ev) >= 3; }));
  auto events = p.log->events();
  auto times = p.log->times();
  std::vector<std::chrono::steady_clock::time_point> start_at, finish_at;
  // events and times are appended together under one lock, so index i in each belongs to the same
  // event.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (is_start(events[i])) start_at.push_back(times[i]);
    if (is_finish(events[i])) finish_at.push_back(times[i]);
  }
  ASSERT_GE(finish_at.size(), 2u);
  EXPECT_LT(start_at[1] - finish_at[0], 500ms);   // the stored wake-up ended the sleep at once
  EXPECT_GE(start_at[2] - finish_at[1], 900ms);   // and counted once
}

TEST_F(Loop, OnlyOneOfTwoPollersPollsAndTheOtherTakesOver) {
  ScriptedServer site;
  site.on("/feed", feed_reply(rss(hourly(1, core::Instant::now().secs))));
  auto feed = subscribe(site.url("/feed"), later());
  // Each poller gets its own token, so cancelling the first leaves the second running.
  auto& first = start(db, ShutdownToken());
  refresh(first, feed);
  // Recorded, and the first poller's sleep (a minute, with nothing due) measured, before the
  // next refresh: neither may see the feed due again.
  ASSERT_TRUE(first.log->wait_count(R"({"type":"batch_finished","health":"online"})", 1));
  std::this_thread::sleep_for(500ms);

  // A separate connection to the same database file, so both pollers compete for the same lock
  // path.
  auto other_library = must(db::Db::open(db.path()));
  auto& second = start(other_library, ShutdownToken());
  refresh(second, feed);  // due again, and the second poller woken
  std::this_thread::sleep_for(1s);  // several lock retries
  // The second poller has started no batch while the first holds the lock, and the test thread
  // cannot take the lock either.
  EXPECT_EQ(starts(second.log->events()), 0u);
  EXPECT_FALSE(poller::try_lock_polling(db.path()));

  // Once the first poller has stopped, its lock is free, and the second poller, still retrying,
  // takes it and runs exactly one batch.
  first.token.cancel();
  await(first.spawned.task.wait());
  EXPECT_TRUE(first.log->wait_closed());
  EXPECT_TRUE(second.log->wait_until([](const auto& ev) { return starts(ev) == 1; }));
  EXPECT_EQ(starts(first.log->events()), 1u);

}

TEST_F(Loop, AnotherConnectionsWriteGivesOneResync) {
  auto& p = start();
  std::this_thread::sleep_for(400ms);  // the watcher has its baseline
  subscribe("https://example.com/own", later());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.log->count(kResync), 0u);  // our own writes are not news

  // A write through another connection is what the watcher reports, as one resync within three
  // seconds.
  auto other = must(db::Db::open(db.path()));
  must(other.insert_feed(model::NewFeed{{}, address("https://example.com/other"), "Other", {}}, {later(), 0}));
  EXPECT_TRUE(p.log->wait_count(kResync, 1, 3s));
  // Half a second more shows that the single change did not produce a second resync.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.log->count(kResync), 1u);
}

TEST_F(Loop, NothingIsPolledWhileInactive) {
  ScriptedServer site;
  site.on("/feed", feed_reply(rss(hourly(1, core::Instant::now().secs))));
  auto feed = subscribe(site.url("/feed"), later());
  auto& p = start();
  std::this_thread::sleep_for(300ms);  // the first, empty cycle is over
  // An inactive poller still answers the refresh but sends no request for 800 ms.
  p.handle().set_active(false);
  refresh(p, feed);
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(site.requests().empty());

  // Reactivating lets the pending refresh run as one batch with a single request.
  p.handle().set_active(true);
  EXPECT_TRUE(p.log->wait_count(R"({"type":"batch_finished","health":"online"})", 1));
  EXPECT_EQ(site.requests().size(), 1u);
}

// Shutdown does not wait for the AI service: a judgement in progress is dropped with the batch.
TEST_F(Loop, CancellingDuringASlowJudgementEndsAtOnce) {
  support::FakeTuko agent;
  // Every ask is answered only after ten seconds, far beyond the one-second limit checked below.
  agent.on_ask([](const nlohmann::json&) {
    auto late = support::FakeTuko::reply(support::FakeTuko::filter_answer(std::nullopt, 0.1));
    late.before_headers = std::chrono::seconds(10);
    return late;
  });
  // An API key, AI enabled and a filter on the feed together make the batch ask the agent before
  // it can finish.
  must(db.set_api_key("sk-test"));
  must(db.set_ai_enabled(true));
  endpoint = address(agent.endpoint());
  ScriptedServer site;
  site.on("/feed", feed_reply(rss(hourly(1, core::Instant::now().secs))));
  auto feed = subscribe(site.url("/feed"), later());
  must(db.set_filters(feed.id, filter::Filters::make(std::nullopt, "no gossip")));
  auto& p = start();
  refresh(p, feed);
  // Polls for up to three seconds until the judgement is in flight.
  for (int i = 0; i < 300 && agent.asks().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(agent.asks().size(), 1u);

  auto stopping = std::chrono::steady_clock::now();
  stop.cancel();
  await(p.spawned.task.wait());
  // Stopping takes less than a second although the agent has not answered.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_TRUE(poller::try_lock_polling(db.path()));
  // The dropped judgement is not recorded as a feed error.
  EXPECT_EQ(column(feed, "error_count"), 0);
}

TEST_F(Loop, CancellingDropsTheBatchAndReleasesTheLock) {
  ScriptedServer site;
  site.on("/feed", slow(feed_reply(rss(hourly(1, core::Instant::now().secs))), 5s));
  auto feed = subscribe(site.url("/feed"), later());
  auto& p = start();
  refresh(p, feed);
  // Waits up to two seconds each for the batch to start and the site to get its request, so the
  // cancel lands on a fetch in progress.
  ASSERT_TRUE(p.log->wait_until([](const auto& ev) { return starts(ev) == 1; }));
  for (int i = 0; i < 200 && site.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(site.requests().size(), 1u);

  stop.cancel();
  await(p.spawned.task.wait());
  EXPECT_TRUE(p.log->wait_closed(1s));  // well before the server would have answered
  auto events = p.log->events();
  // No batch_finished appears: the cancelled batch is dropped, not finished.
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), is_finish));
  EXPECT_TRUE(poller::try_lock_polling(db.path()));
  EXPECT_EQ(column(feed, "error_count"), 0);  // nothing recorded: the feed stays due

  // After the stop the handle still answers: nothing to subscribe to, nothing to announce to.
  auto rx = p.handle().subscribe();
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<signals::Closed>(*m));
  p.handle().announce(poller::Resync{});
}

TEST_F(Loop, ASlowListenerLearnsHowManyEventsItMissed) {
  auto& p = start();
  auto rx = p.handle().subscribe();
  // 300 events are announced before the listener reads any. It then yields a lag report followed
  // by the newest 256, feeds 44 through 299, so drain returns 257 entries.
  for (std::uint64_t i = 0; i < 300; ++i) p.handle().announce(poller::BatchStarted{i});
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], "lagged");
  EXPECT_EQ(got[1], R"({"type":"batch_started","feeds":44})");
  // drain stopped only because nothing was left.
  auto missed = rx.try_recv();
  EXPECT_FALSE(missed);
}

}  // namespace
