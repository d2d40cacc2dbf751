// The sync actions against the fake service: signed out, signing in, the account's status,
// a pass, signing out and the cloud key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cli_fixture.h"
#include "secrets.h"
#include "support/fake_sync.h"

namespace {

using cli_test::Child;
using cli_test::CliTest;
using cli_test::Finished;
using ::testing::HasSubstr;

constexpr const char* kNotSignedIn = "error: not signed in; sign in with `larkspindle sync login`\n";
const std::string kEmail = "reader@example.com";
using Fault = support::FakeSync::Fault;

// Each test gets its own FakeSync; the helpers either write the sign-in state straight into the
// library or drive `sync login` through standard input.
class Sync : public CliTest {
 protected:
  // What a sign-in elsewhere leaves in the library: the account, with sync on.
  void sign_in(const std::string& email, const std::string& api, const std::string& token = "session-token") {
    // The token is sealed by the vault kept beside the library file, and sync_state is then
    // updated directly, the same as a sign-in done elsewhere would leave it. The UPDATE has no
    // WHERE, so it sets every row.
    auto db = open();
    auto vault = secrets::Vault::beside(db.path());
    ASSERT_TRUE(vault);
    auto sealed = vault->seal(token);
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      auto st = c.prepare("UPDATE sync_state SET enabled = 1, api_url = ?, email = ?, device = '0123456789abcdef', "
                          "token = ?");
      if (!st) return core::unexpected(db::DbError(st.error()));
      // Parameter indexes start at 1; the sealed token is stored as a blob, not as text.
      st->bind(1, api).bind(2, email).bind_blob(3, sealed);
      if (auto e = st->execute(); !e) return core::unexpected(db::DbError(e.error()));
      return {};
    });
    ASSERT_TRUE(r);
  }
  // Signed in to the fake, as a sign-in from this device leaves it.
  void sign_in_to_fake() { sign_in(kEmail, fake.url(), fake.session(kEmail)); }
  // `sync login`, typing the e-mail and then the code that the fake sent.
  Finished login(const std::string& typed_email, const std::string& api, bool right_code = true) {
    // The typed address is trimmed on both ends because the fake files codes under the trimmed
    // address.
    std::string email(typed_email.substr(typed_email.find_first_not_of(' ')));
    email = email.substr(0, email.find_last_not_of(' ') + 1);
    // The code from before is kept so the wait below notices a new code even if an earlier login
    // already left one.
    const auto before = fake.code(email);
    Child child({"--db", library(), "sync", "--api", api, "login"}, env, dir, {.stdin_pipe = true});
    child.write_stdin(typed_email + "\n");
    // Waits up to 1000 × 10 ms, or 10 s; if no code arrives, "none" is typed.
    for (int i = 0; i < 1000 && fake.code(email) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child.write_stdin((right_code ? fake.code(email).value_or("none") : "000000") + "\n");
    // Closing standard input gives the program end of file after the code.
    child.close_stdin();
    auto done = child.wait(std::chrono::seconds(60));
    if (!done) throw std::runtime_error("sync login did not finish");
    return *done;
  }
  // An address on this machine where nothing listens.
  static std::string nowhere() { return "http://127.0.0.1:9"; }

  support::FakeSync fake;

  // The recursive CTE yields i = 1..n and adds one feed-title change per row, with keys k1..kn;
  // the first row is always there, so n below 1 still adds one change.
  void record_changes(int n) {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO sync_changes (entity, key, field, value, changed_at) SELECT 'feed', 'k' || i, 'title', "
        "'\"t\"', 0 FROM n");
  }
};

// While signed out, `status` and `logout` succeed and say so, and every other sync command is
// refused with the same line.
TEST_F(Sync, SignedOut) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"sync", "status"}, 0, "Not syncing. Sign in with `larkspindle sync login`.\n", ""},
      {{"sync", "now"}, 1, "", kNotSignedIn},
      {{"sync", "orrinbay-key", "set", " key "}, 1, "", kNotSignedIn},
      {{"sync", "orrinbay-key", "use-saved"}, 1, "", kNotSignedIn},
      {{"sync", "orrinbay-key", "remove"}, 1, "", kNotSignedIn},
      {{"sync", "logout"}, 0, "Signed out. Your library stays on this device.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = larkspindle(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Sync, LoginAsksForTheCodeAndMakesTheFirstPass) {
  sql("INSERT INTO folders (slug, name, position) VALUES ('news', 'News', 0)");
  // The base URL is used without its trailing slash and stored as typed.
  auto r = login("  reader@example.com ", fake.url() + "/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Email: Enter the code sent to reader@example.com: Signed in as reader@example.com. "
                   "Sent 3 changes, received 3 changes.\n");
  EXPECT_EQ(fake.requests("/api/auth/email-otp/send-verification-otp").at(0).body,
            R"({"email":"reader@example.com","type":"sign-in"})");
  EXPECT_EQ(fake.changes(kEmail).size(), 3u);
  auto status = larkspindle({"sync", "status"});
  EXPECT_THAT(status.out, ::testing::MatchesRegex("Signed in as reader@example.com \\(" + fake.url() + "/\\).\n"
                                                  "AI filters: off. Turn them on with `larkspindle sync "
                                                  "orrinbay-key set <KEY>`.\nLast synced at [0-9T:-]+Z.\n"
                                                  "Everything here has synced.\n"));

  // Already signed in, the program refuses before prompting, with no --api and no standard input,
  // and still exits 0.
  r = larkspindle({"sync", "login"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Already signed in as reader@example.com. Sign out first with `larkspindle sync logout`.\n");
}

TEST_F(Sync, LoginFailures) {
  auto r = login(kEmail, fake.url(), /*right_code=*/false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: that code is wrong or has expired\n");
  EXPECT_EQ(larkspindle({"sync", "status"}).out, "Not syncing. Sign in with `larkspindle sync login`.\n");

  // Standard input at its end: an empty e-mail, which the service judges.
  r = larkspindle({"sync", "--api", fake.url(), "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Email: ");
  EXPECT_EQ(r.err, R"(error: the sync service answered 400: {"message":"invalid email"})" "\n");

  r = larkspindle({"sync", "--api", nowhere(), "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("error: couldn't reach the sync service: "));

  // The loopback address above is tried over http, but this non-local http address is refused with
  // a message that mentions https.
  r = larkspindle({"sync", "--api", "http://sync.example.com", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("https"));

  // Signed in, but the first pass fails: the device stays signed in.
  fake.fault("/v1/sync/push", Fault::ServerError);
  sql("INSERT INTO folders (slug, name, position) VALUES ('news', 'News', 0)");
  r = login(kEmail, fake.url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the sync service answered 500: down\n");
  EXPECT_THAT(larkspindle({"sync", "status"}).out, ::testing::StartsWith("Signed in as reader@example.com ("));
}

TEST_F(Sync, StatusCountsWhatWaits) {
  sign_in_to_fake();
  const std::string head = "Signed in as reader@example.com (" + fake.url() + ").\n";
  const std::string off = "AI filters: off. Turn them on with `larkspindle sync orrinbay-key set <KEY>`.\n";
  // The stored address is used, whatever --api says.
  auto r = larkspindle({"sync", "--api", nowhere(), "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + off + "Everything here has synced.\n");
  record_changes(1);
  EXPECT_EQ(larkspindle({"sync", "status"}).out, head + off + "1 change waiting to sync.\n");
  record_changes(1);
  fake.set_ai_filters(kEmail, "on");
  EXPECT_EQ(larkspindle({"sync", "status"}).out,
            head + "AI filters: on, judged in the cloud with your Orrinbay key.\n2 changes waiting to sync.\n");
  // 1 + 1 + 11998 makes 12000 waiting rows, but the expected line shows 10000.
  record_changes(11998);
  fake.set_ai_filters(kEmail, "key-refused");
  EXPECT_EQ(larkspindle({"sync", "status"}).out,
            head +
                "AI filters: paused, Orrinbay no longer accepts your key. Set another with `larkspindle sync "
                "orrinbay-key set <KEY>`.\n10000 changes waiting to sync.\n");

  // The service cannot be asked: said, and still status 0.
  fake.fault("/v1/account", Fault::ServerError);
  r = larkspindle({"sync", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, head + "Couldn't reach larkspindle Sync: the sync service answered 500: down\n"
                          "10000 changes waiting to sync.\n");
}

TEST_F(Sync, NowAndARevokedSession) {
  sign_in_to_fake();
  record_changes(2);
  // The stored address is used in place of --api; a second pass right after has nothing to send or
  // receive.
  auto r = larkspindle({"sync", "--api", nowhere(), "now"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sent 2 changes, received 2 changes.\n");
  r = larkspindle({"sync", "now"});
  EXPECT_EQ(r.out, "Sent 0 changes, received 0 changes.\n");

  // After the sessions are revoked, the pass fails, status reads as signed out, and the one
  // waiting change is kept.
  fake.revoke_sessions();
  record_changes(1);
  r = larkspindle({"sync", "now"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: signed out: the session is no longer valid\n");
  // Why, and what stays for signing in again.
  EXPECT_THAT(larkspindle({"sync", "status"}).out,
              ::testing::MatchesRegex("Not syncing. Sign in with `larkspindle sync login`.\n"
                                      "Last sync failed at [0-9T:-]+Z: signed out: the session is no longer valid\n"
                                      "1 change waiting to sync.\n"));
}

// Status shows the last failure and the last success on separate lines; with no success yet it
// says "Nothing has synced yet" instead.
TEST_F(Sync, StatusSaysWhenPassesFail) {
  sign_in_to_fake();
  const std::string head = "Signed in as reader@example.com \\(" + fake.url() + "\\).\n"
                           "AI filters: off. Turn them on with `larkspindle sync orrinbay-key set <KEY>`.\n";
  fake.fault("/v1/sync/pull", Fault::ServerError);
  EXPECT_EQ(larkspindle({"sync", "now"}).status, 1);
  auto r = larkspindle({"sync", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex(head + "Last sync failed at [0-9T:-]+Z: the sync service answered "
                                                    "500: down\nNothing has synced yet.\n"));

  fake.fault("/v1/sync/pull", Fault::None);
  EXPECT_EQ(larkspindle({"sync", "now"}).status, 0);
  // A failure after a success keeps both lines, the failure first.
  fake.fault("/v1/sync/pull", Fault::ServerError);
  EXPECT_EQ(larkspindle({"sync", "now"}).status, 1);
  record_changes(2);
  EXPECT_THAT(larkspindle({"sync", "status"}).out,
              ::testing::MatchesRegex(head + "Last sync failed at [0-9T:-]+Z: the sync service answered 500: "
                                             "down\nLast synced at [0-9T:-]+Z.\n2 changes waiting to sync.\n"));
  fake.fault("/v1/sync/pull", Fault::None);
  EXPECT_EQ(larkspindle({"sync", "now"}).status, 0);
  EXPECT_THAT(larkspindle({"sync", "status"}).out,
              ::testing::MatchesRegex(head + "Last synced at [0-9T:-]+Z.\nEverything here has synced.\n"));
}

// Signing out sends one request to the service and removes every waiting change from sync_changes.
TEST_F(Sync, LogoutForgetsTheAccount) {
  sign_in_to_fake();
  record_changes(3);
  auto r = larkspindle({"sync", "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Signed out. Your library stays on this device.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fake.requests("/api/auth/sign-out").size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0);
  EXPECT_EQ(larkspindle({"sync", "status"}).out, "Not syncing. Sign in with `larkspindle sync login`.\n");

  // The service unreachable: a warning, and signed out here all the same.
  sign_in(kEmail, nowhere());
  r = larkspindle({"sync", "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Signed out. Your library stays on this device.\n");
  EXPECT_THAT(r.err, HasSubstr("couldn't sign out in the cloud; signing out here anyway"));
  EXPECT_EQ(scalar("SELECT enabled FROM sync_state"), 0);
}

TEST_F(Sync, CloudKey) {
  sign_in_to_fake();
  // The key is trimmed before it is sent.
  auto r = larkspindle({"sync", "orrinbay-key", "set", "  sk-cloud "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "AI filters in the cloud are on.\n");
  EXPECT_EQ(fake.cloud_key(kEmail), "sk-cloud");
  r = larkspindle({"sync", "orrinbay-key", "set", "bad-key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: Orrinbay didn't accept this key\n");
  r = larkspindle({"sync", "orrinbay-key", "use-saved"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no Orrinbay key is saved on this device\n");
  // Both `set` calls reached the key endpoint, and `use-saved` without a saved key sent nothing.
  EXPECT_EQ(fake.requests("/v1/orrinbay-key").size(), 2u) << "nothing sent without a saved key";
  r = larkspindle({"sync", "orrinbay-key", "remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "AI filters in the cloud are off.\n");
  EXPECT_FALSE(fake.cloud_key(kEmail));
}

TEST_F(Sync, UnreadableTokenFailsAndChangesNothing) {
  sign_in(kEmail, nowhere());
  // Another key file: the stored token no longer opens.
  std::filesystem::remove(library() + ".key");
  for (const char* action : {"status", "logout", "now"}) {
    auto r = larkspindle({"sync", action});
    EXPECT_EQ(r.status, 1) << action;
    EXPECT_EQ(r.err, "error: a saved secret could not be decrypted; save it again\n") << action;
  }
  EXPECT_EQ(scalar("SELECT enabled FROM sync_state"), 1);
}

}  // namespace

TEST_F(Sync, StatusSaysWhenThisClockIsBehind) {
  sign_in_to_fake();
  // 581000 ms is 9 minutes 41 seconds, shown as 10 minutes, so the value is not cut down to whole
  // minutes.
  sql("UPDATE sync_state SET clock_behind_ms = 581000");
  EXPECT_EQ(larkspindle({"sync", "status"}).out,
            "Signed in as reader@example.com (" + fake.url() + ").\n"
            "AI filters: off. Turn them on with `larkspindle sync orrinbay-key set <KEY>`.\n"
            "This device's clock is 10 minutes behind.\nEverything here has synced.\n");
}

// Changes kept for an ended session go nowhere once another account signs in: said first.
TEST_F(Sync, SigningInToAnotherAccountSaysWhatStaysBehind) {
  // Revoking the session makes the next pass fail, which leaves changes waiting for the first
  // account before another one signs in.
  sign_in_to_fake();
  fake.revoke_sessions();
  ASSERT_EQ(larkspindle({"sync", "now"}).status, 1);
  sql("INSERT INTO folders (slug, name, position) VALUES ('news', 'News', 0)");
  auto r = login("other@example.com", fake.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Email: 3 changes waiting to sync to reader@example.com will stay only on this device. "
                   "This library will be added to other@example.com's account.\n"
                   "Enter the code sent to other@example.com: Signed in as other@example.com. "
                   "Sent 3 changes, received 3 changes.\n");
  // The same account again: what waits is sent to it, nothing to say.
  fake.revoke_sessions();
  ASSERT_EQ(larkspindle({"sync", "now"}).status, 1);
  sql("UPDATE folders SET name = 'World'");
  r = login("other@example.com", fake.url());
  EXPECT_EQ(r.out, "Email: Enter the code sent to other@example.com: Signed in as other@example.com. "
                   "Sent 1 change, received 1 change.\n");
}
