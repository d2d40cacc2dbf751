/*
 * Opening a new library file runs the migrations and records three successful ones in
 * schema_migrations.
 */
#include <gtest/gtest.h>

#include "store_fixture.h"

using store_test::TempDir;
using store_test::scalar;

TEST(Open, FreshFileGetsEveryMigration) {
  TempDir dir;
  auto db = db::Db::open(dir.file("lib.db"));
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM schema_migrations WHERE success"), 3);
}
