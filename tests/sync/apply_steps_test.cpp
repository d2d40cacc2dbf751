// A pulled batch applies in steps: other calls are served between them, and a process killed
// between two steps leaves a library that the same batch, pulled again, completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "db/sync.h"
#include "store/between_steps.h"
#include "store/library.h"

namespace {

using namespace std::chrono_literals;
using db::sync::RemoteChange;
using store_test::must;
using store_test::observe;

class ApplySteps : public store_test::Library {
 protected:
  ApplySteps() { exec("UPDATE sync_state SET enabled = 1"); }

  // `n` articles of `feed` stored at 1000, unread or every fourth of them read at 900.
  void fill(const model::Feed& feed, int n, bool some_read) {
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
         ") INSERT INTO items (feed_id, slug, guid, title, content_html, summary, published_at, fetched_at, "
         "read_at) SELECT " +
         std::to_string(feed.id.value) +
         ", 'a-' || i, 'g-' || i, 'Article ' || i, printf('<p>%.*c</p>', 600, 'x'), 'sum', i, 1000, "
         "CASE WHEN " + (some_read ? "i % 4 = 0" : "false") + " THEN 900 END FROM k");
    exec("DELETE FROM sync_changes");
  }

  // Another device's changes, stamped one after another.
  RemoteChange remote(std::string entity, std::string key, std::string field, nlohmann::json value) {
    return RemoteChange{std::move(entity), std::move(key), std::move(field), std::move(value),
                        "000000000000000-" + std::to_string(100000 + ++stamped_) + "-remote"};
  }
  // The first `n` articles of `feed` read at 1500.
  std::vector<RemoteChange> read(const model::Feed& feed, int n) {
    std::vector<RemoteChange> out;
    for (int i = 1; i <= n; ++i)
      out.push_back(remote("item", feed.url.href() + "\ng-" + std::to_string(i), "read_at", 1500));
    return out;
  }
  RemoteChange deleted(const model::Feed& feed) { return remote("feed", feed.url.href(), "deleted", true); }

  static std::string of(const model::Feed& feed) { return std::to_string(feed.id.value); }
  void exec(const std::string& sql) { store_test::exec(db, sql); }
  std::int64_t scalar(const std::string& sql) { return store_test::scalar(db, sql); }

 private:
  int stamped_ = 0;
};

TEST_F(ApplySteps, ListsAreAnsweredWhileALongBatchApplies) {
  constexpr int kArticles = 12'000;
  constexpr int kRead = 5'000;
  const auto marked = add_feed("Marked by another device");
  const auto gone = add_feed("Unsubscribed on another device");
  fill(marked, kRead, false);
  fill(gone, kArticles, true);

  struct Case {
    const char* name;
    std::vector<RemoteChange> batch;
    std::string progress;  // falls as the batch goes on, to 0 at its end
  };
  const Case cases[] = {
      {"many articles read", read(marked, kRead),
       "SELECT count(*) FROM items WHERE read_at IS NULL AND feed_id = " + of(marked)},
      {"a large feed deleted", {deleted(gone)}, "SELECT count(*) FROM items WHERE feed_id = " + of(gone)},
  };
  std::int64_t reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++reached;
    store_test::expect_sidebar_between_steps(
        db, c.progress, [&] { must(db.apply_remote_changes(c.batch, reached, store_test::at(2000))); });
    EXPECT_EQ(scalar("SELECT pulled_seq FROM sync_state"), reached);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM items WHERE read_at = 1500"), kRead);
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds WHERE id = " + of(gone)), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0) << "nothing of an apply is recorded";
}

TEST_F(ApplySteps, KilledBetweenStepsTheBatchPulledAgainCompletes) {
  constexpr int kArticles = 12'000;  // 3,000 of them read
  constexpr int kRead = 2'000;
  const auto marked = add_feed("Marked by another device");
  const auto gone = add_feed("Unsubscribed on another device");
  fill(marked, kRead, false);
  fill(gone, kArticles, true);
  // Half the reads, the feed's deletion, the other half.
  auto batch = read(marked, kRead);
  batch.insert(batch.begin() + kRead / 2, deleted(gone));
  constexpr std::int64_t kReached = 40;
  const std::string path = db.path();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own connection, never the parent's; small steps, so the kill lands between two.
    auto own = db::Db::open(path, db::Db::Options{.step_time = 5ms});
    if (own) (void)own->apply_remote_changes(batch, kReached, store_test::at(2000));
    ::_exit(0);
  }
  auto other = db::Connection::open(path);
  ASSERT_TRUE(other);
  // Killed once the feed shows part of its articles gone.
  const std::string left_in_feed = "SELECT count(*) FROM items WHERE feed_id = " + of(gone);
  bool cut = false;
  int status = 0;
  while (!cut && ::waitpid(child, &status, WNOHANG) == 0) {
    const auto left = observe(*other, left_in_feed);
    cut = left > 0 && left < kArticles;
    if (!cut) std::this_thread::sleep_for(1ms);
  }
  if (cut) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(cut) << "the feed's articles went all at once";

  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  // Cut short: the position stays, so the next pass pulls the same batch; recording was never
  // left off, and nothing was recorded.
  EXPECT_EQ(scalar("SELECT pulled_seq FROM sync_state"), 0);
  EXPECT_EQ(scalar("SELECT applying FROM sync_state"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0);
  // Each change whole or not at all: what was applied has its stamp kept, nothing else has.
  const std::string applied = "SELECT count(*) FROM items WHERE read_at = 1500";
  const auto read_so_far = scalar(applied);
  EXPECT_GE(read_so_far, kRead / 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_stamps"),
            read_so_far + 1 - scalar("SELECT count(*) FROM feeds WHERE id = " + of(gone)));
  // An article of the deleted feed that went already waits with its mark for the feed's return.
  const std::string parked = "SELECT count(*) FROM sync_pending WHERE entity = 'item'";
  EXPECT_EQ(scalar(parked) + scalar("SELECT count(*) FROM items WHERE read_at = 900"), kArticles / 4);

  must(db.apply_remote_changes(batch, kReached, store_test::at(2000)));
  EXPECT_EQ(scalar(applied), kRead);
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds WHERE id = " + of(gone)), 0);
  EXPECT_EQ(scalar(left_in_feed), 0);
  EXPECT_EQ(scalar(parked), kArticles / 4);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_stamps"), kRead + 1);
  EXPECT_EQ(scalar("SELECT pulled_seq FROM sync_state"), kReached);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0);
}

}  // namespace
