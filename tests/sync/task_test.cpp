// The background sync task: its lock, when it passes, what it tells the poller, its stop.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "poller/handle.h"
#include "sync/task.h"
#include "sync_fixture.h"

namespace {

namespace cloud = larkspindle::sync;
using namespace std::chrono_literals;
using sync_test::must;

class Task : public sync_test::SyncTest {
 protected:
  poller::EventChannel events{io.get_executor(), poller::EVENT_CAPACITY};
  std::optional<poller::EventSender> sender = events.sender();
  std::shared_ptr<signals::Notify> poller_wake = std::make_shared<signals::Notify>(io.get_executor());
  larkspindle::shutdown::ShutdownToken token;

  cloud::Spawned start(const db::Db& db, cloud::Timing timing = {50ms, 60s, 60s}) {
    poller::PollerHandle handle(db, poller_wake, events.weak_sender(), signals::Watch<bool>(true),
                                io.get_executor(), pool);
    auto spawned = cloud::spawn(io.get_executor(), pool, db, handle, client(), token, timing);
    started_.push_back(spawned.task);
    return spawned;
  }
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  std::size_t pulls() const { return fake.requests("/v1/sync/pull").size(); }
  // A pass in progress is finished, not cut: the loop runs until every task has ended, so that
  // none is left suspended in a transfer when the loop goes.
  ~Task() override {
    token.cancel();
    for (const auto& t : started_) eventually([&] { return t.finished(); }, 10s);
  }

 private:
  std::vector<poller::JoinHandle> started_;
};

}  // namespace

TEST_F(Task, PassesAtOnceThenWhenChangesWaitAndTellsThePoller) {
  auto db = signed_in("a.db");
  auto rx = events.subscribe();
  auto task = start(db);
  // The first tick passes without waiting.
  ASSERT_TRUE(eventually([&] { return pulls() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pulls(), 1u) << "nothing due: no pass at the next ticks";
  EXPECT_FALSE(poller_wake->try_take()) << "nothing received: the poller is left alone";

  must(db.create_folder("News"));  // recorded; sent at the next tick and received back
  ASSERT_TRUE(eventually([&] { return pulls() == 2; }));
  ASSERT_TRUE(eventually([&] { return poller_wake->try_take(); }));
  ASSERT_TRUE(eventually([&] { return rx.try_recv().has_value(); }));

  // Wake-ups during a pass count as one extra pass.
  fake.fault("/v1/sync/pull", support::FakeSync::Fault::Slow);
  fake.slow_by(400ms);
  task.wake->notify();
  ASSERT_TRUE(eventually([&] { return pulls() == 3; }));  // the woken pass, waiting for its page
  task.wake->notify();
  task.wake->notify();
  ASSERT_TRUE(eventually([&] { return pulls() == 4; }));
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(pulls(), 4u);

  token.cancel();
  ASSERT_TRUE(eventually([&] { return task.task.finished(); }));
  EXPECT_TRUE(cloud::try_lock_syncing(db.path())) << "the lock is released at the end";
}

TEST_F(Task, OnlyTheHolderOfTheLockSyncs) {
  auto db = signed_in("a.db");
  auto held = cloud::try_lock_syncing(db.path());
  ASSERT_TRUE(held);
  auto task = start(db);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pulls(), 0u);
  held.reset();  // the other process ends
  ASSERT_TRUE(eventually([&] { return pulls() == 1; }));
}

TEST_F(Task, AFailedPassWaitsBeforeTheNext) {
  auto db = signed_in("a.db");
  fake.fault("/v1/sync/pull", support::FakeSync::Fault::ServerError);
  auto task = start(db, {50ms, 50ms, 60s});
  ASSERT_TRUE(eventually([&] { return pulls() == 1; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(pulls(), 1u) << "the error wait holds the next pass back";
  task.wake->notify();  // a wake-up ends the error wait early
  ASSERT_TRUE(eventually([&] { return pulls() == 2; }));
}

TEST_F(Task, SyncOffMakesNoPassAndALockInAnUnwritableFolderIsNoFailure) {
  auto db = library("off.db");
  auto task = start(db);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(cloud::try_lock_syncing((dir.path() / "missing" / "lib.db").string()));
}
