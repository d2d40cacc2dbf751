#pragma once
// A temporary home for one test: its own data directory, a library path, and the program run
// with an environment of only what it needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "process.h"

namespace cli_test {

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larkspindle-cli-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    std::filesystem::create_directories(dir / "home");
    env = {{"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", (dir / "data").string()}};
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env[name] = v;
  }
  ~CliTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string library() const { return (dir / "lib.db").string(); }

  // The program on the test's library.
  Finished larkspindle(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--db", library()});
    return run(args, env, dir);
  }
  // The program as typed, nothing added.
  Finished bare(const std::vector<std::string>& args) const { return run(args, env, dir); }

  // The library opened in this process, for setting up and checking.
  db::Db open() const {
    auto db = db::Db::open(library());
    if (!db) throw std::runtime_error("could not open the test library");
    return std::move(*db);
  }
  void sql(const std::string& statements) const {
    auto r = open().with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      if (auto e = c.exec(statements); !e) return core::unexpected(db::DbError(e.error()));
      return {};
    });
    ASSERT_TRUE(r) << statements;
  }
  std::int64_t scalar(const std::string& query) const {
    auto r = open().with_conn([&](db::Connection& c) -> core::Result<std::int64_t, db::DbError> {
      auto st = c.prepare(query);
      if (!st) return core::unexpected(db::DbError(st.error()));
      if (auto s = st->expect_row(); !s) return core::unexpected(db::DbError(s.error()));
      return st->column_int64(0);
    });
    EXPECT_TRUE(r) << query;
    return r ? *r : -1;
  }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }

  std::filesystem::path dir;
  Env env;
};

}  // namespace cli_test
