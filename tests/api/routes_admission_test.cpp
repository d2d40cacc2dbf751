// Which routes wait for a place of the handler admission: a read that waits on another server
// holds none, so that the page's reads are not kept behind it.
#include "api/routes_fixture.h"
#include "db/sync.h"
#include "support/fake_sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace api_test;
using Clock = std::chrono::steady_clock;

TEST_F(RoutesTest, SyncStatusAskingTheServiceHoldsNoReadPlace) {
  support::FakeSync fake;
  fake.fault("/v1/account", support::FakeSync::Fault::Slow);
  fake.slow_by(2s);
  const std::string email = "reader@example.com";
  must(db.sign_in_sync(fake.url(), email, fake.session(email)));
  TestServer one_place{api::router(state()), "127.0.0.1", server::Limits{.handlers_at_once = 1}};

  Reply status;
  std::thread asking([&] { status = api_test::fetch(one_place.port(), {.path = "/api/sync"}); });
  const auto until = Clock::now() + 3s;
  while (fake.requests("/v1/account").empty() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake.requests("/v1/account").size(), 1u);

  const auto start = Clock::now();
  auto sidebar = api_test::fetch(one_place.port(), {.path = "/api/sidebar"});
  EXPECT_EQ(sidebar.status, 200) << sidebar.error;
  EXPECT_LT(Clock::now() - start, 1s);
  asking.join();
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_NE(status.body.find(email), std::string::npos) << status.body;
  std::this_thread::sleep_for(50ms);  // the store calls' pool tasks let go of the runtime
  one_place.stop();
}

}  // namespace
