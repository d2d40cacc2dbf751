// A request that waits for the library past its bound is answered busy (503, with when to ask
// again), never as an internal error.
#include "api/error.h"
#include "api/routes_fixture.h"

#include <thread>

using namespace api_test;

namespace {

// A second handle on the same library file whose pool gives up waiting for a connection after 200
// ms; only the server built from it answers the requests below.
TEST_F(RoutesTest, ARequestThatWaitsPastTheBoundIsBusy) {
  auto impatient = must(db::Db::open(db.path(), db::Db::Options{.acquire_timeout = 200ms}));
  api::AppState s = state();
  s.db = impatient;
  TestServer& server = other_server(std::move(s));

  // Set by the holder once it owns the handle's connection; the main thread spins on it, so both
  // requests are sent while that connection is taken, and the 1500 ms hold outlasts both 200 ms
  // waits.
  std::atomic<bool> holding = false;
  std::thread holder([&] {
    (void)impatient.with_conn([&](db::Connection&) -> core::Result<void, db::DbError> {
      holding = true;
      std::this_thread::sleep_for(1500ms);
      return {};
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  // A read and a write both get the same busy answer; the write carries a JSON body and its type
  // so that decoding passes and the request reaches the library.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", "/api/items?unread=true", std::nullopt},
           {"POST", "/api/items/mark-read", R"({"seen_until":"2030-01-01T00:00:00Z"})"}}) {
    SCOPED_TRACE(path);
    std::vector<std::string> headers;
    if (body) headers.push_back("Content-Type: application/json");
    Reply r = api_test::fetch(server.port(), {.method = method, .path = path, .headers = headers, .body = body});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"the library is busy"})");
    EXPECT_EQ(r.header("retry-after"), "1");
  }
  holder.join();
}

TEST(ApiError, OnlyWaitingForTheLibraryIsBusy) {
  using db::DbError;
  using db::SqlError;
  // Busy covers the pool time-out, database codes 5 and 517, and the busy error; any other
  // database failure and any write failure stay 500.
  const std::pair<DbError, unsigned> cases[] = {
      {DbError(SqlError::pool_timed_out()), 503},
      {DbError(SqlError::database(5, "database is locked")), 503},
      {DbError(SqlError::database(517, "database is locked")), 503},  // a busy snapshot
      {DbError(SqlError::busy("/l.db", 5)), 503},
      {DbError(SqlError::database(1, "no such table: x")), 500},
      {DbError(SqlError::cannot_write("/l.db", "permission denied")), 500},
  };
  for (const auto& [error, status] : cases) {
    SCOPED_TRACE(error.message());
    auto answer = api::ApiError::from(error).to_response();
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers.get("retry-after").has_value(), status == 503);
  }
}

}  // namespace
