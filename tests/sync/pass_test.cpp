// One sync pass against the fake service and against scripted answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/sync.h"
#include "support/scripted_server.h"
#include "sync/clock.h"
#include "sync/pass.h"
#include "sync_fixture.h"

namespace {

namespace cloud = larkspindle::sync;
using ::testing::ElementsAre;
using sync_test::must;

class Pass : public sync_test::SyncTest {
 protected:
  // Takes the client as a parameter so a test can pass one with its own timeout, as the
  // lost-answer test does. The other overload uses the fixture's default client.
  core::Result<cloud::SyncReport, cloud::SyncError> pass(const db::Db& db, cloud::Client c) {
    return run(cloud::sync_once(pool, db, std::move(c)));
  }
  core::Result<cloud::SyncReport, cloud::SyncError> pass(const db::Db& db) { return pass(db, client()); }
  // `n` unsent changes to feeds this library does not hold.
  static void record(const db::Db& db, int n) {
    // Builds rows 1..n with a recursive CTE. Each row gets a distinct feed key and a changed_at of
    // 1000 + i, so for n = 3 the times are 1001, 1002 and 1003. Those times are what the pushed
    // stamps are built from.
    store_test::exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(n) +
                             ") INSERT INTO sync_changes (entity, key, field, value, changed_at) "
                             "SELECT 'feed', 'https://f.example/' || i, 'custom_title', '\"t\"', 1000 + i FROM n");
  }
  static std::int64_t scalar(const db::Db& db, const std::string& sql) { return store_test::scalar(db, sql); }
  // Keeps the request target of each pull in the order it was sent, so tests can assert the exact
  // sequence of since and limit values.
  std::vector<std::string> pull_targets() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("/v1/sync/pull")) out.push_back(r.target);
    return out;
  }
};

}  // namespace

// Two states count as having no account: a fresh library, and one where only enabled, email and
// api_url are set. Neither state may send anything to the fake.
TEST_F(Pass, WithoutAnAccountNothingIsSent) {
  auto db = library("off.db");
  auto r = pass(db);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pushed + r->pulled, 0u);
  // These columns alone do not make a signed-in library; the pass still needs a device and a token
  // before it will talk to the service.
  store_test::exec(db, "UPDATE sync_state SET enabled = 1, email = 'a@b', api_url = '" + fake.url() + "'");
  ASSERT_TRUE(pass(db));  // no device and no token: still no account
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Pass, AnEmptyFirstPassPullsOnceAndStoresTheClock) {
  auto db = signed_in("a.db");
  auto r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pushed, 0u);
  EXPECT_EQ(r->pulled, 0u);
  EXPECT_TRUE(fake.requests("/v1/sync/push").empty());
  // With nothing queued, no push request is made. A single pull from since=0 that returns nothing
  // ends the pass.
  EXPECT_THAT(pull_targets(), ElementsAre("/v1/sync/pull?since=0&limit=500"));
  auto device = must(db.sync_account())->device;
  // The clock stored after an empty pass is a zero stamp whose suffix is this library's device id.
  EXPECT_EQ(must(db.sync_clock()), "000000000000000-000000-" + device);
}

TEST_F(Pass, PushesInBatchesOf500AndPullsPagesUntilNoMore) {
  auto db = signed_in("a.db");
  // 1200 queued changes are split into batches of at most 500, which gives 500, 500 and 200.
  record(db, 1200);
  auto r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pushed, 1200u);
  std::vector<std::size_t> sizes;
  for (const auto& p : fake.requests("/v1/sync/push"))
    sizes.push_back(nlohmann::json::parse(p.body)["changes"].size());
  EXPECT_THAT(sizes, ElementsAre(500u, 500u, 200u));
  // Each confirmed batch is removed from sync_changes, so none are left after the pass.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 0);

  // Its own pushes come back, page by page.
  EXPECT_EQ(r->pulled, 1200u);
  // The fake hands the pushes back on pull. Each page's since is where the previous page ended: 0,
  // 500, 1000. The last page holds only 200, which ends the loop and leaves pulled_seq at 1200.
  EXPECT_THAT(pull_targets(), ElementsAre("/v1/sync/pull?since=0&limit=500", "/v1/sync/pull?since=500&limit=500",
                                          "/v1/sync/pull?since=1000&limit=500"));
  EXPECT_EQ(must(db.pulled_seq()), 1200);

  // Stamps ascend within the pass, from the changes' own times.
  auto stamps = fake.changes("reader@example.com");
  // The first recorded change has changed_at 1001 (i = 1 in record). Its stamp starts with that
  // time followed by a zero counter.
  EXPECT_EQ(stamps.front().hlc.substr(0, 22), "000000000001001-000000");
  // Stamps keep rising across the boundary between the first and second batch, so the clock
  // carries over between batches within one pass.
  EXPECT_LT(stamps[499].hlc, stamps[500].hlc);
}

// A scripted service fixes how the client reads seq and more. The push answer carries a rejection,
// and each pull page is chosen by the since value the client sends.
TEST_F(Pass, PagesWithAndWithoutMore) {
  support::ScriptedServer service;
  service.on("/v1/sync/push", support::Reply::ok(R"({"rejected":[{"index":9,"reason":"no"}]})", "application/json"));
  // Builds one pulled item change whose seq, value and stamp counter all derive from seq. For
  // example, seq 51 gives value 51 and a counter of 000051.
  auto change = [](int seq) {
    return R"({"seq":)" + std::to_string(seq) +
           R"(,"entity":"item","key":"https://x.example/\ng","field":"read_at","value":)" + std::to_string(seq) +
           R"(,"hlc":"000000000009999-0000)" + std::to_string(seq) + R"(-other"})";
  };
  service.on("/v1/sync/pull", [&](const support::Request& req) {
    // Takes everything after "since=", so a target ending in since=0&limit=500 matches the "0&"
    // prefix below.
    const std::string since = req.target.substr(req.target.find("since=") + 6);
    std::string body;
    // Trace: since=0 returns changes 41 and 42 with page seq 99 and more true. The client must
    // next ask since=42, the last change's seq, because since=99 would fall into the stalling
    // branch. The empty page at 42 gives seq 50 and more true, so the client asks since=50. That
    // page returns change 51 with more false, so the page's seq of 60 is stored.
    if (since.rfind("0&", 0) == 0) body = R"({"changes":[)" + change(41) + "," + change(42) + R"(],"seq":99,"more":true})";
    else if (since.rfind("42&", 0) == 0) body = R"({"changes":[],"seq":50,"more":true})";
    else if (since.rfind("50&", 0) == 0) body = R"({"changes":[)" + change(51) + R"(],"seq":60,"more":false})";
    else body = R"({"changes":[],"seq":60,"more":true})";  // never moves on
    return support::Reply::ok(body, "application/json");
  });
  db::Db db = library("a.db");
  must(db.sign_in_sync(service.origin(), "r@example.com", "tok"));
  // Clears whatever signing in queued, so the push holds exactly the three changes recorded next.
  store_test::exec(db, "DELETE FROM sync_changes");
  record(db, 3);

  auto r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  // A rejection in the push answer does not keep the batch queued: all three count as pushed and
  // leave sync_changes.
  EXPECT_EQ(r->pushed, 3u);  // the refused one counts, and goes with the batch
  EXPECT_EQ(r->pulled, 3u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 0);
  EXPECT_EQ(must(db.pulled_seq()), 60) << "more false: the page's own seq";
  // The clock is raised to the highest pulled stamp, the one with counter 51.
  EXPECT_EQ(must(db.sync_clock())->substr(0, 22), "000000000009999-000051") << "raised to the pulled stamps";
  EXPECT_EQ(scalar(db, "SELECT json_extract(value, '$') FROM sync_pending"), 51);

  // A page that says more without moving on ends the pass instead of asking for ever.
  r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  // The second pass asks once from since=60, gets a page that does not advance, and stops. Three
  // pulls in the first pass plus this one make four.
  EXPECT_EQ(service.requests("/v1/sync/pull").size(), 4u);
}

// A device whose clock is years ahead does not drag this one there: its change applies, the
// clock stays near the wall clock, and what is changed here next is stamped from that.
TEST_F(Pass, AStampFarAheadIsAppliedWithoutMovingTheClock) {
  auto db = signed_in("a.db");
  // This stamp's time is far beyond the wall clock. A deleted=false change for an unknown feed
  // still creates the feed.
  fake.add_change("reader@example.com",
                  {0, "feed", "https://x.example/feed", "deleted", false, "999999999999999-000000-future"});
  auto r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds"), 1);
  // The upper bound is now plus MAX_AHEAD_MS. The stored clock must stay below it even after
  // applying the far-ahead stamp.
  const auto soon = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    cloud::MAX_AHEAD_MS;
  EXPECT_LT(cloud::Stamp::read(*must(db.sync_clock())).millis, soon);

  // A local edit after that pass is stamped from the bounded clock, so the stamp sent with it is
  // also under the bound.
  store_test::exec(db, "UPDATE feeds SET custom_title = 'Mine'");
  r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  const auto sent = fake.changes("reader@example.com").back();
  EXPECT_EQ(sent.field, "custom_title");
  EXPECT_LT(cloud::Stamp::read(sent.hlc).millis, soon);
}

TEST_F(Pass, A401EndsTheSessionAndKeepsWhatWaitsForTheSameAccount) {
  auto db = signed_in("a.db");
  ASSERT_TRUE(pass(db));
  store_test::exec(db, "INSERT INTO folders (slug, name, position) VALUES ('tech', 'Tech', 0)");
  // A pending row stands in for a pulled change still waiting to apply. It must survive the 401
  // along with the queue.
  store_test::exec(db, "INSERT INTO sync_pending (entity, key, field, value) VALUES ('item', 'k', 'read_at', '1')");
  const auto pulled = must(db.pulled_seq());
  // Invalidates every session on the fake, so the next request made with the stored token gets a
  // 401.
  fake.revoke_sessions();
  auto r = pass(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signed out: the session is no longer valid");
  EXPECT_FALSE(must(db.sync_account()));
  // The folder insert queued three rows; the 401 ends the session without discarding them.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 3) << "the new folder waits";
  // pulled_seq is left as it was, so the same account can resume from there.
  EXPECT_EQ(must(db.pulled_seq()), pulled);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_pending"), 1);
  EXPECT_EQ(must(db.sync_outcome()).failure, "signed out: the session is no longer valid");
  // Still recorded while the session is gone.
  store_test::exec(db, "UPDATE folders SET name = 'Tools'");
  // Changes are still recorded while signed out: the rename adds a fourth row.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 4);

  // Signing in again to the same account sends them before pulling, so they are not reverted.
  must(db.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
  r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pushed, 4u) << "no second snapshot";
  EXPECT_EQ(fake.changes("reader@example.com").back().value, "Tools");
  EXPECT_EQ(store_test::text(db, "SELECT name FROM folders"), "Tools");
  EXPECT_FALSE(must(db.sync_outcome()).failure);

  // Another account starts afresh from a snapshot, from sequence 0.
  fake.revoke_sessions();
  store_test::exec(db, "UPDATE folders SET name = 'Shed'");
  ASSERT_FALSE(pass(db));
  // A different email resets pulled_seq to 0 and replaces the queue with a fresh snapshot of the
  // one folder, three rows.
  must(db.sign_in_sync(fake.url(), "other@example.com", fake.session("other@example.com")));
  EXPECT_EQ(must(db.pulled_seq()), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 3) << "a snapshot of the one folder";
  EXPECT_FALSE(must(db.sync_outcome()).failure);
}

TEST_F(Pass, AHeldPullAnsweredAfterSignOutAppliesNothing) {
  auto db = signed_in("a.db");
  store_test::exec(db, "DELETE FROM sync_changes");
  for (int i = 0; i < 25; ++i) {
    // Builds 32-character ids zero-padded to two digits; for example, i = 7 gives thirty zeros and
    // then "07".
    const std::string uid = std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i);
    fake.add_change("reader@example.com", {0, "folder", uid, "name", "Remote " + std::to_string(i),
                                           "000000000001000-000000-remote"});
    fake.add_change("reader@example.com", {0, "folder", uid, "position", i, "000000000001000-000000-remote"});
    fake.add_change("reader@example.com", {0, "folder", uid, "deleted", false, "000000000001000-000000-remote"});
  }
  // Each pull answer is held for 600 ms, so the sign-out at 200 ms lands while the page is still
  // in flight.
  fake.slow_by(std::chrono::milliseconds(600));
  fake.fault("/v1/sync/pull", support::FakeSync::Fault::Slow);
  std::optional<core::Result<cloud::SyncReport, cloud::SyncError>> r;
  // r is written only by this thread and read only after join.
  std::thread held([&] { r = pass(db); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  must(db.sign_out_sync());  // what DELETE /api/sync does while the pull is held
  held.join();
  // The pass itself succeeds, but the late page is dropped rather than applied. As a result
  // nothing is counted, no folder is created, and neither pulled_seq nor the clock is stored.
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ((*r)->pulled, 0u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders"), 0) << "the late page is nobody's here";
  EXPECT_EQ(must(db.pulled_seq()), 0);
  EXPECT_FALSE(must(db.sync_clock()));

  // A new account's first pull starts from 0, and nothing of the first account goes to it.
  fake.fault("/v1/sync/pull", support::FakeSync::Fault::None);
  must(db.sign_in_sync(fake.url(), "other@example.com", fake.session("other@example.com")));
  ASSERT_TRUE(pass(db));
  EXPECT_EQ(pull_targets().back(), "/v1/sync/pull?since=0&limit=500");
  // Nothing that was queued for the first account is pushed to the second.
  EXPECT_TRUE(fake.changes("other@example.com").empty());
}

TEST_F(Pass, EmptyPagesThatSayMoreForEverEndThePass) {
  auto db = signed_in("a.db");
  // Under this fault every pull page is empty and claims more while its seq advances.
  fake.fault("/v1/sync/pull", support::FakeSync::Fault::Advancing);
  auto r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  // The pass stops after MAX_EMPTY_PAGES requests and reports more, so a later pass can carry on.
  EXPECT_TRUE(r->more);
  EXPECT_EQ(fake.requests("/v1/sync/pull").size(), cloud::MAX_EMPTY_PAGES);
  EXPECT_EQ(must(db.pulled_seq()), cloud::MAX_EMPTY_PAGES) << "the next pass goes on from there";
}

TEST_F(Pass, AChangeThatCannotBeReadIsSkipped) {
  support::ScriptedServer service;
  const std::string feed = R"("entity":"feed","key":"https://x.example/f","field":"custom_title")";
  // The second change has a numeric hlc and is skipped. Changes 1 and 3 still apply, so pulled is
  // 2, the stored seq is 3, and the title stays "One".
  service.on("/v1/sync/pull", support::Reply::ok(
      R"({"changes":[{"seq":1,)" + feed + R"(,"value":"One","hlc":"000000000000005-000000-b"},)"
      R"({"seq":2,)" + feed + R"(,"value":"Two","hlc":6},)"
      R"({"seq":3,"entity":"feed","key":"https://x.example/f","field":"deleted","value":false,"hlc":"000000000000007-000000-b"}],"seq":3,"more":false})",
      "application/json"));
  db::Db db = library("a.db");
  must(db.sign_in_sync(service.origin(), "r@example.com", "tok"));
  auto r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pulled, 2u);
  EXPECT_EQ(must(db.pulled_seq()), 3);
  EXPECT_EQ(store_test::text(db, "SELECT custom_title FROM feeds"), "One") << "the rest of the page applied";
}

TEST_F(Pass, HowThePassEndedIsStored) {
  auto db = signed_in("a.db");
  // Pull fails with a 500 after the push has already gone through.
  fake.fault("/v1/sync/pull", support::FakeSync::Fault::ServerError);
  auto r = pass(db);
  ASSERT_FALSE(r);
  auto failed = must(db.sync_outcome());
  EXPECT_EQ(failed.failure, "the sync service answered 500: down");
  EXPECT_TRUE(failed.failed_at);
  EXPECT_FALSE(failed.synced_at);
  // The push succeeded before the failing pull, so the queue is empty even though the pass as a
  // whole failed.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 0) << "pushed all the same: nothing looks amiss";

  fake.fault("/v1/sync/pull", support::FakeSync::Fault::None);
  ASSERT_TRUE(pass(db));
  auto ok = must(db.sync_outcome());
  EXPECT_FALSE(ok.failure);
  EXPECT_FALSE(ok.failed_at);
  // A later success clears the failure and failed_at, and sets synced_at no earlier than the
  // failure time.
  EXPECT_GE(*ok.synced_at, *failed.failed_at);
}

TEST_F(Pass, ABatchWhoseAnswerWasLostIsSentAgain) {
  auto db = signed_in("a.db");
  record(db, 3);
  // The service takes the batch but the answer comes too late for the client.
  fake.fault("/v1/sync/push", support::FakeSync::Fault::Slow);
  // A client whose timeout is shorter than the fake's delay under Slow. The service stores the
  // batch, but the client never sees the answer.
  auto r = pass(db, cloud::Client(transfers, core::Duration{0, 300'000'000}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("couldn't reach the sync service"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 3);
  // No clock is stored until a batch is confirmed.
  EXPECT_FALSE(must(db.sync_clock())) << "no clock stored for a batch not confirmed";

  fake.fault("/v1/sync/push", support::FakeSync::Fault::None);
  r = pass(db);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pushed, 3u);
  // The fake holds the three changes twice, once from the unconfirmed send and once from the
  // retry; resending is how a lost answer is recovered.
  EXPECT_EQ(fake.changes("reader@example.com").size(), 6u) << "the same three, twice";
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 0);

  // A 200 without a body is no answer: the batch stays for the next pass.
  support::ScriptedServer service;
  service.on("/v1/sync/push", support::Reply::ok("", "application/json"));
  // Repoints the signed-in library at the scripted service by editing sync_state directly.
  store_test::exec(db, "UPDATE sync_state SET api_url = '" + service.origin() + "'");
  record(db, 1);
  r = pass(db);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("unexpected answer from the sync service"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 1);
}
