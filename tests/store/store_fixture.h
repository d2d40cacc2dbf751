#pragma once
// A library file in a fresh temporary folder, removed with everything beside it afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"

namespace store_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larkspindle-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens the library file `name` in `dir`; fails the test when it cannot.
inline db::Db open_library(const TempDir& dir, const std::string& name = "lib.db",
                           db::Db::Options options = {}) {
  auto db = db::Db::open(dir.file(name), options);
  if (!db) {
    ADD_FAILURE() << "open: " << db.error();
    std::abort();
  }
  return std::move(*db);
}

// Runs one statement and gives the first column of its first row as an integer.
inline std::int64_t scalar(const db::Db& db, const std::string& sql) {
  auto r = db.with_conn([&](db::Connection& c) -> core::Result<std::int64_t, db::DbError> {
    auto st = c.prepare(sql);
    if (!st) return core::unexpected(st.error());
    if (auto s = st->expect_row(); !s) return core::unexpected(s.error());
    return st->column_int64(0);
  });
  EXPECT_TRUE(r) << sql << ": " << r.error();
  return r ? *r : -1;
}

// The first column of the first row as text ("NULL" for none).
inline std::string text(const db::Db& db, const std::string& sql) {
  auto r = db.with_conn([&](db::Connection& c) -> core::Result<std::string, db::DbError> {
    auto st = c.prepare(sql);
    if (!st) return core::unexpected(st.error());
    if (auto s = st->expect_row(); !s) return core::unexpected(s.error());
    return st->column_is_null(0) ? std::string("NULL") : st->column_text(0);
  });
  EXPECT_TRUE(r) << sql;
  return r ? *r : std::string();
}

// Runs statements; fails the test when they fail.
inline void exec(const db::Db& db, const std::string& sql) {
  auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
    if (auto e = c.exec(sql); !e) return core::unexpected(e.error());
    return {};
  });
  ASSERT_TRUE(r) << sql << ": " << r.error();
}

// Runs statements and gives the error they fail with.
inline db::DbError exec_error(const db::Db& db, const std::string& sql) {
  auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
    if (auto e = c.exec(sql); !e) return core::unexpected(e.error());
    return {};
  });
  EXPECT_FALSE(r) << sql << " succeeded";
  return r ? db::DbError() : r.error();
}

}  // namespace store_test
