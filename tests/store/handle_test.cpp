// The library handle: its one connection shared first come, first served, transactions, and
// the data version that tells other processes' writes apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "store_fixture.h"

using namespace std::chrono_literals;
using store_test::TempDir;
using store_test::exec;
using store_test::open_library;
using store_test::scalar;

namespace {

// Holds the library's connection on another thread until released.
class Holder {
 public:
  explicit Holder(const db::Db& db) {
    std::promise<void> held;
    auto f = held.get_future();
    t_ = std::thread([this, db, h = std::move(held)]() mutable {
      (void)db.with_conn([&](db::Connection&) -> core::Result<void, db::DbError> {
        h.set_value();
        release_.get_future().wait();
        return {};
      });
    });
    f.wait();
  }
  ~Holder() { release(); }
  void release() {
    if (t_.joinable()) {
      release_.set_value();
      t_.join();
    }
  }

 private:
  std::promise<void> release_;
  std::thread t_;
};

}  // namespace

TEST(Handle, WaitingTooLongForTheConnectionTimesOut) {
  TempDir dir;
  db::Db db = open_library(dir, "lib.db", {.acquire_timeout = 100ms});
  Holder holder(db);
  auto v = db.data_version();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), db::DbError::Kind::Sql);
  EXPECT_EQ(v.error().message(), "pool timed out while waiting for an open connection");
  holder.release();
  EXPECT_TRUE(db.data_version());  // the connection is unaffected
}

TEST(Handle, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  db::Db db = open_library(dir);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  {
    Holder holder(db);
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, i] {
        (void)db.with_conn([&](db::Connection&) -> core::Result<void, db::DbError> {
          std::lock_guard lock(m);
          order.push_back(i);
          return {};
        });
      });
      // Long enough for the thread to be queued before the next one starts.
      std::this_thread::sleep_for(50ms);
    }
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Handle, CopiesShareTheConnectionAndThePath) {
  TempDir dir;
  db::Db db = open_library(dir);
  db::Db copy = db;
  EXPECT_EQ(&copy.path(), &db.path());
  // A temp table lives on one connection only.
  exec(db, "CREATE TEMP TABLE mine (x)");
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM temp.mine"), 0);
}

TEST(Handle, TransactionCommitsOnSuccessAndRollsBackOnFailure) {
  TempDir dir;
  db::Db db = open_library(dir);
  auto insert = [](db::Connection& c, const char* slug) -> core::Result<void, db::DbError> {
    auto st = c.prepare("INSERT INTO folders (slug, name, position) VALUES (?1, ?1, 0)");
    if (!st) return core::unexpected(st.error());
    st->bind(1, slug);
    if (auto r = st->execute(); !r) return core::unexpected(r.error());
    return {};
  };

  auto ok = db.transaction([&](db::Connection& c) -> core::Result<int, db::DbError> {
    EXPECT_TRUE(c.in_transaction());
    if (auto r = insert(c, "a"); !r) return core::unexpected(r.error());
    return 1;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1);

  auto failed = db.transaction([&](db::Connection& c) -> core::Result<void, db::DbError> {
    if (auto r = insert(c, "b"); !r) return r;
    return insert(c, "a");  // clashes: the whole transaction goes
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), db::DbError::Kind::AlreadyExists);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders WHERE slug = 'b'"), 0);
  EXPECT_FALSE(db.with_conn([](db::Connection& c) -> core::Result<bool, db::DbError> {
    return c.in_transaction();
  }).value());
}

TEST(Handle, WriteTransactionsTakeTheWriteLockAtBegin) {
  TempDir dir;
  db::Db db = open_library(dir);
  auto other = db::Connection::open(db.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE"));
  // BEGIN IMMEDIATE waits out the busy time-out, then fails as busy without running f.
  bool ran = false;
  auto t0 = std::chrono::steady_clock::now();
  auto r = db.transaction([&](db::Connection&) -> core::Result<void, db::DbError> {
    ran = true;
    return {};
  });
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().sql()->code(), 5);  // SQLITE_BUSY
  EXPECT_EQ(r.error().message(), "the library " + db.path() + " is busy: another program is writing it");
  EXPECT_TRUE(r.error().is_busy());
  EXPECT_GE(waited, 4s);
  ASSERT_TRUE(other->exec("ROLLBACK"));
}

TEST(Handle, DataVersionMovesOnlyForOtherConnectionsCommits) {
  TempDir dir;
  db::Db db = open_library(dir);
  auto v0 = db.data_version();
  ASSERT_TRUE(v0);
  exec(db, "INSERT INTO folders (slug, name, position) VALUES ('own', 'own', 0)");
  EXPECT_EQ(db.data_version().value(), *v0);

  auto other = db::Connection::open(db.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("INSERT INTO folders (slug, name, position) VALUES ('other', 'other', 1)"));
  EXPECT_NE(db.data_version().value(), *v0);
}

// A kept statement comes back as a fresh one would: reset (so it reads the library as it is
// now, another connection's commit included) and with no bindings left; a second user while
// it is held gets a statement of its own.
TEST(Handle, KeptStatementsComeBackResetWithoutBindings) {
  TempDir dir;
  auto conn = db::Connection::open(dir.file("lib.db"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
  const char* sql = "SELECT ?1, (SELECT COUNT(*) FROM t) FROM t";
  auto read = [&](std::optional<std::int64_t> bound) {
    auto st = conn->prepare_kept(sql);
    EXPECT_TRUE(st);
    if (bound) st->bind(1, *bound);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return std::pair{st->column_opt_int64(0), st->column_int64(1)};
  };
  {
    auto held = conn->prepare_kept(sql);
    ASSERT_TRUE(held);
    held->bind(1, 7);
    auto row = held->step();
    ASSERT_TRUE(row && *row);  // left on its first row of two
    EXPECT_EQ(read(8), (std::pair{std::optional<std::int64_t>(8), std::int64_t{2}}));
    EXPECT_EQ(held->column_opt_int64(0), 7);
  }
  auto other = db::Connection::open(dir.file("lib.db"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(read(std::nullopt), (std::pair{std::optional<std::int64_t>(), std::int64_t{3}}));
  EXPECT_EQ(read(std::nullopt), (std::pair{std::optional<std::int64_t>(), std::int64_t{3}}));
}

TEST(Handle, AReadAtOnceNeverWaits) {
  TempDir dir;
  db::Db db = open_library(dir, "lib.db", {.acquire_timeout = 10s});
  auto thread_id = [](db::Connection&) -> core::Result<std::thread::id, db::DbError> {
    return std::this_thread::get_id();
  };
  // Free: on this thread, and the settings as the usual way reads them.
  auto here = db.with_free_conn(thread_id);
  ASSERT_TRUE(here && *here);
  EXPECT_EQ(**here, std::this_thread::get_id());
  auto settings = db.settings_at_once();
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ(**settings, db.settings().value());

  // Declined at once, not after a wait.
  const auto declined_at_once = [&](auto f) {
    const auto began = std::chrono::steady_clock::now();
    const bool declined = !db.with_free_conn(f).has_value();
    return declined && std::chrono::steady_clock::now() - began < 1s;
  };
  {
    Holder holder(db);  // a call of this process holds the connection
    EXPECT_TRUE(declined_at_once(thread_id));
  }
  {
    // Another program holds the write lock: SQLite's busy wait (5 s) is not waited out.
    auto other = db::Connection::open(dir.file("lib.db"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    EXPECT_TRUE(declined_at_once([](db::Connection& c) -> core::Result<void, db::DbError> {
      if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return core::unexpected(db::DbError(r.error()));
      return core::unexpected(db::DbError::not_found());  // not reached while the lock is held
    }));
    ASSERT_TRUE(other->exec("ROLLBACK"));
  }
  EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 5000);
  EXPECT_TRUE(db.settings_at_once());
}
