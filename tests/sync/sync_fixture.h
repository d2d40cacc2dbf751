#pragma once
// A library signed in to a fake sync service, with the event loop, the blocking pool and the
// transfer engine that the sync client runs on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <thread>

#include "db/db.h"
#include "store/library.h"
#include "support/fake_sync.h"
#include "sync/client.h"
#include "transfer.h"

namespace sync_test {

using store_test::must;

class SyncTest : public ::testing::Test {
 public:
  ~SyncTest() override {
    work.reset();
    io.stop();
    loop.join();
  }

  // Runs a coroutine on the event loop and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // co_spawn's future needs a default-constructible value.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *boost::asio::co_spawn(io, wrapped(std::move(task)), boost::asio::use_future).get();
  }

  // A library in this test's folder, signed in to the fake as `email`, sync on.
  db::Db signed_in(const std::string& name, const std::string& email = "reader@example.com") {
    db::Db db = must(db::Db::open(dir.file(name)));
    must(db.sign_in_sync(fake.url(), email, fake.session(email)));
    return db;
  }
  db::Db library(const std::string& name) { return must(db::Db::open(dir.file(name))); }

  larkspindle::sync::Client client() { return larkspindle::sync::client(transfers); }

  store_test::TempDir dir;
  support::FakeSync fake;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread loop{[this] { io.run(); }};
  boost::asio::thread_pool pool{4};
  transfer::Transfers transfers{io.get_executor()};
};

}  // namespace sync_test
