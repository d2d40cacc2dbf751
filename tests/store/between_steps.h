#pragma once
// Watching a bulk change from another program's connection to the same file, which sees what
// each of its steps committed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "db/db.h"

namespace store_test {

// The first column of the first row of `sql`; -1 when it fails.
inline std::int64_t observe(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st || !st->expect_row()) return -1;
  return st->column_int64(0);
}

// Runs `change` on a thread of its own and, once `progress` (a count that falls as the change
// goes on, to 0 at its end) has moved, asks for the sidebar, which is answered between two
// steps; expects that answer, before the change ended, with part of the change done.
inline void expect_sidebar_between_steps(const db::Db& db, const std::string& progress,
                                         const std::function<void()>& change) {
  auto other = db::Connection::open(db.path());
  ASSERT_TRUE(other);
  const std::int64_t before = observe(*other, progress);
  std::atomic<bool> finished = false;
  std::thread running([&] {
    change();
    finished = true;
  });
  while (!finished && observe(*other, progress) == before)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto sidebar = db.sidebar();
  const bool answered_meanwhile = !finished;
  const auto left = observe(*other, progress);
  running.join();

  EXPECT_TRUE(sidebar);
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_GT(left, 0);
  EXPECT_LT(left, before);
  EXPECT_EQ(observe(*other, progress), 0);
}

}  // namespace store_test
