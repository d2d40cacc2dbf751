/*
 * Tests cli::database_path and the one-line rendering of cli::Error. database_path takes an
 * optional given path and an environment lookup. It returns either the library path, with its
 * parent folders created, or an error. TempDir gives each test a fresh directory, and env_of turns
 * a map into the lookup function the call expects.
 */
#include "cli/database_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ls-cli-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's buffer in place, so tmpl.data() holds the created
    // directory's name.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

cli::Env env_of(std::map<std::string, std::string> vars) {
  // The lambda keeps its own copy of the map, so the lookup outlives the call that built it.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DatabasePath, DefaultFollowsDataHome) {
  TempDir t;
  auto xdg = cli::database_path(std::nullopt, env_of({{"XDG_DATA_HOME", t.path / "data"}, {"HOME", "/nonexistent"}}));
  ASSERT_TRUE(xdg);
  EXPECT_EQ(*xdg, t.path / "data" / "larkspindle" / "larkspindle.db");
  EXPECT_TRUE(fs::is_directory(t.path / "data" / "larkspindle"));

  // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
  auto rel = cli::database_path(std::nullopt, env_of({{"XDG_DATA_HOME", "rel"}, {"HOME", t.path.string()}}));
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, t.path / ".local" / "share" / "larkspindle" / "larkspindle.db");
}

TEST(DatabasePath, GivenPathsAreTakenAsTheyAre) {
  TempDir t;
  auto deep = cli::database_path(t.path / "a" / "b" / "c" / "lib.db", env_of({}));
  ASSERT_TRUE(deep);
  EXPECT_TRUE(fs::is_directory(t.path / "a" / "b" / "c"));
  // The parent folders are made, but the library file itself is left for the database to create.
  EXPECT_FALSE(fs::exists(*deep));

  auto bare = cli::database_path(fs::path("lib.db"), env_of({}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "lib.db");

  std::ofstream(t.path / "file") << "x";
  // A regular file in the path blocks folder creation. The error has a single link, printed as the
  // system's message.
  auto blocked = cli::database_path(t.path / "file" / "lib.db", env_of({}));
  ASSERT_FALSE(blocked);
  ASSERT_EQ(blocked.error().chain().size(), 1u);
  EXPECT_EQ(blocked.error().line(), "error: " + std::make_error_code(std::errc::not_a_directory).message() + "\n");
}

TEST(CliError, ChainPrintsOutermostFirst) {
  // context adds an outer link. The line prints it first, then the message, then the inner causes,
  // joined by ": ".
  cli::Error e = cli::Error("no such table: feeds", {"disk I/O error"}).context("could not open /x.db");
  EXPECT_EQ(e.line(), "error: could not open /x.db: no such table: feeds: disk I/O error\n");
}

}  // namespace
