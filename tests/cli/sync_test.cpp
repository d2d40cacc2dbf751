// The sync actions on a library that is signed out, and on one that another program signed in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "secrets.h"

namespace {

using cli_test::CliTest;
using ::testing::HasSubstr;

constexpr const char* kNotSignedIn = "error: not signed in; sign in with `larkspindle sync login`\n";

class Sync : public CliTest {
 protected:
  // What a sign-in elsewhere leaves in the library: the account, with sync on.
  void sign_in(const std::string& email, const std::string& api) {
    auto db = open();
    auto vault = secrets::Vault::beside(db.path());
    ASSERT_TRUE(vault);
    auto sealed = vault->seal("session-token");
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      auto st = c.prepare("UPDATE sync_state SET enabled = 1, api_url = ?, email = ?, device = '0123456789abcdef', "
                          "token = ?");
      if (!st) return core::unexpected(db::DbError(st.error()));
      st->bind(1, api).bind(2, email).bind_blob(3, sealed);
      if (auto e = st->execute(); !e) return core::unexpected(db::DbError(e.error()));
      return {};
    });
    ASSERT_TRUE(r);
  }
  void record_changes(int n) {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO sync_changes (entity, key, field, value, changed_at) SELECT 'feed', 'k' || i, 'title', "
        "'\"t\"', 0 FROM n");
  }
};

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
  // This build cannot sign in; it says so and stores nothing.
  auto r = larkspindle({"sync", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("not available in this build"));
  EXPECT_EQ(scalar("SELECT enabled FROM sync_state"), 0);
}

TEST_F(Sync, StatusCountsWhatWaits) {
  sign_in("reader@example.com", "https://sync.example/");
  const std::string head = "Signed in as reader@example.com (https://sync.example/).\n";
  // The stored address is shown, whatever --api says.
  auto r = larkspindle({"sync", "--api", "https://elsewhere.example", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "Everything here has synced.\n");
  record_changes(1);
  EXPECT_EQ(larkspindle({"sync", "status"}).out, head + "1 change waiting to sync.\n");
  record_changes(1);
  EXPECT_EQ(larkspindle({"sync", "status"}).out, head + "2 changes waiting to sync.\n");
  record_changes(11998);
  EXPECT_EQ(larkspindle({"sync", "status"}).out, head + "10000 changes waiting to sync.\n");

  r = larkspindle({"sync", "login"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Already signed in as reader@example.com. Sign out first with `larkspindle sync logout`.\n");
}

TEST_F(Sync, LogoutForgetsTheAccount) {
  sign_in("reader@example.com", "https://sync.example/");
  record_changes(3);
  auto r = larkspindle({"sync", "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Signed out. Your library stays on this device.\n");
  // The session at the service cannot be ended from this build: said on standard error.
  EXPECT_THAT(r.err, HasSubstr("couldn't sign out in the cloud; signing out here anyway"));
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0);
  EXPECT_EQ(larkspindle({"sync", "status"}).out, "Not syncing. Sign in with `larkspindle sync login`.\n");
}

TEST_F(Sync, UnreadableTokenFailsAndChangesNothing) {
  sign_in("reader@example.com", "https://sync.example/");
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
