// Bulk changes (marking a list read, unsubscribing a large feed) run in steps: other calls are
// served between them, and a process killed between two steps leaves a consistent library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "between_steps.h"
#include "db/steps.h"
#include "library.h"

namespace {

using namespace std::chrono_literals;
using store_test::at;
using store_test::exec;
using store_test::Library;
using store_test::must;
using store_test::observe;
using store_test::scalar;
using Scope = model::ItemScope;

class Bulk : public Library {
 protected:
  // `n` unread articles of `feed`, stored at 1000.
  void fill(model::FeedId feed, int n) {
    exec(db, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                 std::to_string(n) +
                 ") INSERT INTO items (feed_id, slug, guid, title, content_html, summary, published_at, "
                 "fetched_at) SELECT " +
                 std::to_string(feed.value) +
                 ", 'a-' || i, 'g-' || i, 'Article ' || i, printf('<p>%.*c</p>', 600, 'x'), 'sum', "
                 "i, 1000 FROM k");
  }
};

TEST(StepSize, FollowsTheCostliestRowOfTheLastSteps) {
  // A step's time is what the others wait for: after one costly step among cheap ones the
  // next steps stay sized for the costly rows, and growth is gradual.
  db::StepSize size(50ms);
  const auto first = size.limit();
  size.took(static_cast<std::uint64_t>(first), 10ms);  // 20 µs a row at 500 rows
  EXPECT_EQ(size.limit(), first * 3 / 2);              // fits 2,500; grows by half
  struct Case {
    std::chrono::milliseconds took;
    std::int64_t limit;
  };
  const Case steps[] = {
      {75ms, 500},   // 750 rows cost 100 µs each: 500 fit
      {5ms, 500},    // cheap, but the costly row is remembered
      {5ms, 500},
      {5ms, 500},
      {5ms, 750},    // forgotten after four steps: grows by half again
      {10ms, 1125},
  };
  for (const auto& [took, limit] : steps) {
    size.took(static_cast<std::uint64_t>(size.limit()), took);
    EXPECT_EQ(size.limit(), limit) << took.count() << " ms";
  }
  size.took(0, 1s);  // found nothing: says nothing of a row's cost
  EXPECT_EQ(size.limit(), 1125);
}

TEST_F(Bulk, ListsAreAnsweredWhileALongBulkChangeRuns) {
  constexpr int kEach = 20'000;
  const auto folder = must(db.create_folder("Big")).id;
  const auto first = add_feed("First", folder).id;
  const auto second = add_feed("Second", folder).id;
  fill(first, kEach);
  fill(second, kEach);
  const std::string unread = "SELECT count(*) FROM items WHERE read_at IS NULL";
  const std::string stored = "SELECT count(*) FROM items WHERE feed_id = " + std::to_string(first.value);

  struct Case {
    const char* name;
    std::function<std::uint64_t()> run;
    const std::string& progress;  // falls as the change goes on, to 0 at its end
    std::uint64_t answer;
  };
  const Case cases[] = {
      {"mark everything read", [&] { return must(db.mark_read(Scope{Scope::All{}}, at(2000))); }, unread,
       2 * kEach},
      {"mark the folder read", [&] { return must(db.mark_read(Scope{Scope::Folder{folder}}, at(2000))); },
       unread, 2 * kEach},
      {"unsubscribe", [&] {
         must(db.unsubscribe(first));
         return std::uint64_t{0};
       },
       stored, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer != 0) exec(db, "UPDATE items SET read_at = NULL");
    std::uint64_t answer = 0;
    store_test::expect_sidebar_between_steps(db, c.progress, [&] { answer = c.run(); });
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items WHERE read_at IS NULL"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(DISTINCT read_at) FROM items"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items WHERE feed_id = " + std::to_string(first.value)), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds"), 1);
  EXPECT_EQ(db.unsubscribe(first).error().kind(), db::DbError::Kind::NotFound);
}

TEST_F(Bulk, KilledBetweenStepsTheLibraryAndTheSyncLogAgree) {
  constexpr int kArticles = 30'000;
  const auto feed = add_feed("Feed").id;
  fill(feed, kArticles);
  exec(db, "UPDATE sync_state SET enabled = 1; DELETE FROM sync_changes");
  const std::string path = db.path();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own connection, never the parent's; small steps, so the kill lands between two.
    auto own = db::Db::open(path, db::Db::Options{.step_time = 5ms});
    if (own) (void)own->mark_read(Scope{Scope::All{}}, at(2000));
    ::_exit(0);
  }
  auto other = db::Connection::open(path);
  ASSERT_TRUE(other);
  const std::string read = "SELECT count(*) FROM items WHERE read_at IS NOT NULL";
  while (observe(*other, read) == 0) std::this_thread::sleep_for(1ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  const auto marked = scalar(db, read);
  EXPECT_GT(marked, 0);
  EXPECT_LT(marked, kArticles);
  EXPECT_EQ(store_test::text(db, "PRAGMA integrity_check"), "ok");
  // Every read article has its one change in the log, with its value; nothing else is there.
  const std::string logged =
      "SELECT count(*) FROM items JOIN feeds ON feeds.id = items.feed_id JOIN sync_changes s "
      "ON s.entity = 'item' AND s.key = feeds.url || char(10) || items.guid AND s.field = 'read_at' "
      "AND s.value = CAST(items.read_at AS TEXT)";
  EXPECT_EQ(scalar(db, logged), marked);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), marked);
  EXPECT_EQ(scalar(db, "SELECT count(DISTINCT read_at) FROM items"), 1);

  // Asked again, the rest is marked and logged.
  EXPECT_EQ(must(db.mark_read(Scope{Scope::All{}}, at(2000))), static_cast<std::uint64_t>(kArticles - marked));
  EXPECT_EQ(scalar(db, logged), kArticles);
}

}  // namespace
