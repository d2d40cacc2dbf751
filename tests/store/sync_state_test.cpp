// The signed-in account, the change log as read for pushing, and signing out.
#include <gtest/gtest.h>

#include "db/sync.h"
#include "secrets.h"
#include "store_fixture.h"

using store_test::TempDir;
using store_test::exec;
using store_test::open_library;
using store_test::scalar;

namespace {

// Each test gets a library in a fresh temporary folder, and every test reads the account back
// through `sync_account`, `pending_changes` or `sign_out_sync` on that same `db`.
class SyncState : public ::testing::Test {
 protected:
  // `dir` is declared before `db`, so it is built first and `open_library` receives a folder that
  // already exists. Swapping the two member declarations would hand it an unconstructed `TempDir`.
  SyncState() : db(open_library(dir)) {}

  // Fills the single `sync_state` row with a complete account and leaves `enabled` as it is, so
  // the account stays invisible until a test turns sync on. Creating the vault also creates the
  // key file beside the library, which a later test deletes again.
  void store_account(bool with_token) {
    auto vault = secrets::Vault::beside(db.path());
    ASSERT_TRUE(vault);
    auto sealed = vault->seal("tok");
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      auto st = c.prepare("UPDATE sync_state SET api_url = 'https://s.example/', email = 'r@example.com', "
                          "device = '00112233aabbccdd', token = ?, clock = 'c', pulled_seq = 7");
      if (!st) return core::unexpected(db::DbError(st.error()));
      // With `with_token` false the token column is NULL, which is the state of an incomplete
      // account. The sealed bytes are still made, so the key file exists either way.
      if (with_token) st->bind_blob(1, sealed); else st->bind_null(1);
      if (auto e = st->execute(); !e) return core::unexpected(db::DbError(e.error()));
      return {};
    });
    ASSERT_TRUE(r);
  }

  TempDir dir;
  db::Db db;
};

// `sync_account` gives a result that holds an optional account. The outer check is that the read
// worked; the inner one is whether an account counts as present. The token comes back opened from
// its sealed form as plain "tok".
TEST_F(SyncState, AccountOnlyWhileSyncIsOnAndComplete) {
  store_account(true);
  auto off = db.sync_account();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);  // stored, but sync is off

  exec(db, "UPDATE sync_state SET enabled = 1");
  auto on = db.sync_account();
  ASSERT_TRUE(on);
  ASSERT_TRUE(*on);
  EXPECT_EQ((*on)->api_url, "https://s.example/");
  EXPECT_EQ((*on)->email, "r@example.com");
  EXPECT_EQ((*on)->device, "00112233aabbccdd");
  EXPECT_EQ((*on)->token, "tok");
}

// Without a token, the read has to decide "no account" before it touches the vault.
TEST_F(SyncState, MissingTokenReadsNoKeyFile) {
  store_account(false);
  exec(db, "UPDATE sync_state SET enabled = 1");
  // The key file made by `store_account` is removed, so that a directory can take its path.
  std::filesystem::remove(db.path() + ".key");
  // A key file path that cannot be created would fail a read of it.
  std::filesystem::create_directories(db.path() + ".key/blocked");
  auto acct = db.sync_account();
  ASSERT_TRUE(acct) << acct.error();
  EXPECT_FALSE(*acct);
}

// Four arbitrary bytes replace the sealed token. The read then fails with the `Secret` kind and
// the vault's own message, rather than reporting that no account exists.
TEST_F(SyncState, TokenThatDoesNotOpen) {
  store_account(true);
  exec(db, "UPDATE sync_state SET enabled = 1; UPDATE sync_state SET token = x'00112233'");
  auto acct = db.sync_account();
  ASSERT_FALSE(acct);
  EXPECT_TRUE(acct.error().is(db::DbError::Kind::Secret));
  EXPECT_EQ(acct.error().message(), "a saved secret could not be decrypted; save it again");
}

// An empty log gives an empty list rather than an error.
TEST_F(SyncState, PendingChangesOldestFirst) {
  auto none = db.pending_changes(1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  exec(db, "INSERT INTO sync_changes (entity, key, field, value, changed_at) VALUES "
           "('feed', 'k1', 'title', '\"One\"', 10), ('item', 'k2', 'read_at', 'not json', 20), "
           "('folder', 'k3', 'deleted', 'true', 30)");
  // With three rows and a limit of 2, the two lowest ids come back. Each value is decoded from
  // JSON, so '"One"' becomes One, while the text 'not json' decodes to null rather than failing
  // the read.
  auto two = db.pending_changes(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].entity, "feed");
  EXPECT_EQ((*two)[0].key, "k1");
  EXPECT_EQ((*two)[0].field, "title");
  EXPECT_EQ((*two)[0].value, "One");
  EXPECT_EQ((*two)[0].changed_at, 10);
  EXPECT_LT((*two)[0].id, (*two)[1].id);
  EXPECT_TRUE((*two)[1].value.is_null());
  // A limit far above the row count returns every row, here 3.
  EXPECT_EQ(db.pending_changes(10000)->size(), 3u);
}

// Signing out turns sync off, resets `pulled_seq` from 7 to 0, clears each account column and
// empties `sync_changes`. Rows in `sync_pending` survive, and `sync_account` then reports no
// account.
TEST_F(SyncState, SignOutForgetsAccountAndLogKeepsParked) {
  store_account(true);
  exec(db, "UPDATE sync_state SET enabled = 1");
  exec(db, "INSERT INTO sync_changes (entity, key, field, value, changed_at) VALUES ('feed', 'k', 'title', '1', 0)");
  exec(db, "INSERT INTO sync_pending (entity, key, field, value) VALUES ('item', 'k', 'read_at', '1')");
  ASSERT_TRUE(db.sign_out_sync());
  EXPECT_EQ(scalar(db, "SELECT enabled FROM sync_state"), 0);
  EXPECT_EQ(scalar(db, "SELECT pulled_seq FROM sync_state"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_state WHERE api_url IS NULL AND email IS NULL AND token IS NULL "
                       "AND device IS NULL AND clock IS NULL"),
            1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_pending"), 1);
  auto acct = db.sync_account();
  ASSERT_TRUE(acct);
  EXPECT_FALSE(*acct);
}

}  // namespace
