// The settings row: the AI switch, the sealed key, its hint and the refused flag.
#include <gtest/gtest.h>

#include <fstream>

#include "db/settings.h"
#include "store_fixture.h"

using db::DbError;
using db::SavedKey;
using db::Settings;
using store_test::TempDir;
using store_test::exec;
using store_test::open_library;
using store_test::scalar;

namespace {

std::optional<std::string> ai_key(const db::Db& db) {
  auto k = db.ai_api_key();
  EXPECT_TRUE(k) << k.error();
  return k ? *k : std::nullopt;
}

std::optional<std::string> saved_key(const db::Db& db) {
  auto k = db.saved_api_key();
  EXPECT_TRUE(k) << k.error();
  return k ? *k : std::nullopt;
}

Settings settings(const db::Db& db) {
  auto s = db.settings();
  EXPECT_TRUE(s) << s.error();
  return s ? *s : Settings{};
}

}  // namespace

TEST(Settings, KeyHintIsTheLastFourCharacters) {
  EXPECT_EQ(db::settings::key_hint("sk-abcdef1234"), "1234");
  EXPECT_EQ(db::settings::key_hint("abc"), "abc");
  EXPECT_EQ(db::settings::key_hint(""), "");
  EXPECT_EQ(db::settings::key_hint("key-äöüß"), "äöüß");
  EXPECT_EQ(db::settings::key_hint("x😀ab€"), "😀ab€");
}

TEST(Settings, StatesOfTheAiSettings) {
  TempDir dir;
  db::Db db = open_library(dir);

  // No key: AI off, nothing to give, and the key file is not created by reading.
  EXPECT_EQ(settings(db), (Settings{false, std::nullopt}));
  EXPECT_EQ(ai_key(db), std::nullopt);
  EXPECT_EQ(saved_key(db), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(db.path() + ".key"));

  auto on = db.set_ai_enabled(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind(), DbError::Kind::NotFound);
  EXPECT_EQ(scalar(db, "SELECT ai_enabled FROM settings"), 0);
  EXPECT_TRUE(db.set_ai_enabled(false));

  // Key saved, AI off: the key is kept but not handed to the AI client.
  ASSERT_TRUE(db.set_api_key("sk-live-abcd"));
  EXPECT_EQ(settings(db), (Settings{false, SavedKey{"abcd", false}}));
  EXPECT_EQ(ai_key(db), std::nullopt);
  EXPECT_EQ(saved_key(db), "sk-live-abcd");
  EXPECT_EQ(scalar(db, "SELECT length(orrinbay_api_key) FROM settings"), 12 + 28);

  // AI on.
  ASSERT_TRUE(db.set_ai_enabled(true));
  EXPECT_EQ(ai_key(db), "sk-live-abcd");

  // Refused: the switch stays, the key is no longer given to the AI client.
  ASSERT_TRUE(db.refuse_api_key("sk-live-abcd"));
  EXPECT_EQ(settings(db), (Settings{true, SavedKey{"abcd", true}}));
  EXPECT_EQ(ai_key(db), std::nullopt);
  EXPECT_EQ(saved_key(db), "sk-live-abcd");

  // A new key clears the refusal and keeps the switch.
  ASSERT_TRUE(db.set_api_key("sk-next-wxyz"));
  EXPECT_EQ(settings(db), (Settings{true, SavedKey{"wxyz", false}}));
  EXPECT_EQ(ai_key(db), "sk-next-wxyz");

  // Clearing turns AI off.
  ASSERT_TRUE(db.clear_api_key());
  EXPECT_EQ(settings(db), (Settings{false, std::nullopt}));
  EXPECT_EQ(saved_key(db), std::nullopt);
  ASSERT_TRUE(db.clear_api_key());  // also when nothing is saved
  ASSERT_TRUE(db.refuse_api_key("sk-next-wxyz"));  // nothing saved: nothing marked
  EXPECT_EQ(scalar(db, "SELECT orrinbay_api_key_refused FROM settings"), 0);
}

TEST(Settings, OnlyTheKeyThatWasRefusedIsMarked) {
  TempDir dir;
  db::Db db = open_library(dir);
  ASSERT_TRUE(db.set_api_key("old-key"));
  ASSERT_TRUE(db.set_ai_enabled(true));
  // The AI client was refused with the old key, but the reader has saved a new one since.
  ASSERT_TRUE(db.set_api_key("new-key"));
  ASSERT_TRUE(db.refuse_api_key("old-key"));
  EXPECT_EQ(settings(db), (Settings{true, SavedKey{"-key", false}}));
  EXPECT_EQ(ai_key(db), "new-key");

  ASSERT_TRUE(db.refuse_api_key("new-key"));
  EXPECT_EQ(settings(db), (Settings{true, SavedKey{"-key", true}}));
}

TEST(Settings, BrokenKeyFileWritesNothingAndReportsSecret) {
  TempDir dir;
  db::Db db = open_library(dir);
  ASSERT_TRUE(db.set_api_key("first"));
  ASSERT_TRUE(db.set_ai_enabled(true));
  { std::ofstream(db.path() + ".key", std::ios::trunc) << "short"; }

  auto saved = db.set_api_key("second");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), DbError::Kind::Secret);
  EXPECT_EQ(saved.error().message(), "could not read or create the encryption key at " + db.path() +
                                         ".key: the key file is not a valid key");
  EXPECT_EQ(settings(db).api_key, (SavedKey{"irst", false}));

  auto k = db.ai_api_key();
  ASSERT_FALSE(k);  // a vault failure is never taken for an absent key
  EXPECT_EQ(k.error().kind(), DbError::Kind::Secret);
  EXPECT_FALSE(db.saved_api_key());
}

TEST(Settings, KeyFileReplacedMeansTheSavedKeyIsUnreadable) {
  TempDir dir;
  db::Db db = open_library(dir);
  ASSERT_TRUE(db.set_api_key("first"));
  std::filesystem::remove(db.path() + ".key");

  auto k = db.saved_api_key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "a saved secret could not be decrypted; save it again");
  // The stored value stays until a new key is saved, which then opens.
  EXPECT_EQ(settings(db).api_key, (SavedKey{"irst", false}));
  ASSERT_TRUE(db.set_api_key("again"));
  EXPECT_EQ(saved_key(db), "again");
}

TEST(Settings, MissingRow) {
  TempDir dir;
  db::Db db = open_library(dir);
  exec(db, "DELETE FROM settings");
  EXPECT_EQ(db.settings().error().kind(), DbError::Kind::NotFound);
  EXPECT_EQ(db.saved_api_key().error().kind(), DbError::Kind::NotFound);
  EXPECT_EQ(ai_key(db), std::nullopt);
  EXPECT_EQ(db.set_ai_enabled(false).error().kind(), DbError::Kind::NotFound);
}

TEST(Settings, SavedKeyJson) {
  nlohmann::ordered_json j = SavedKey{"abcd", true};
  EXPECT_EQ(j.dump(), R"({"hint":"abcd","refused":true})");
}
