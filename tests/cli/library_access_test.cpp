// A library that can't be written is read on purpose and refused for everything else with one
// line; a library that another program keeps locked says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli_fixture.h"
#include "opml.h"

using namespace cli_test;
namespace fs = std::filesystem;

namespace {

// Fixture that can run the program against the library after its write permission has been taken
// away; as_reader always waits up to 60 seconds for the run to end.
class LibraryAccess : public CliTest {
 protected:
  // Runs the program as a user without the right to write: root writes anything, so a test
  // running as root runs the program as nobody.
  Finished as_reader(std::vector<std::string> args) const {
    // "--db" and the library go in front of the command; when running as root, setpriv's options
    // and the program's path are put in front of those, giving "setpriv ... <program> --db
    // <library> <command>".
    args.insert(args.begin(), {"--db", library()});
    Spawn how;
    if (::geteuid() == 0) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", binary()});
      // Child spawns this program in place of the program under test and uses the string itself as
      // the path, so it must be a full path.
      how.program = "/usr/bin/setpriv";
    }
    Child child(args, env, dir, how);
    auto done = child.wait(std::chrono::seconds(60));
    // A run that doesn't end throws, ending the test, rather than failing an expectation and
    // carrying on.
    if (!done) throw std::runtime_error("the program did not end");
    return *done;
  }
};

TEST_F(LibraryAccess, ALibraryThatCantBeWrittenIsOnlyRead) {
  // One folder, one feed and one unread item, which is exactly what the expected listing below
  // shows.
  sql("INSERT INTO folders (slug, name, position) VALUES ('news', 'News', 0);"
      "INSERT INTO feeds (slug, folder_id, position, url, title, next_fetch_at) "
      "VALUES ('daily', 1, 0, 'https://daily.example/feed', 'Daily', 0);"
      "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) VALUES (1, 'a', 'a', 0, 0)");
  const std::string listed = "News\n    1  Daily\n1 unread\n";
  // The export is rendered while the library is still writable, so read-only `export` must match
  // it byte for byte.
  const std::string exported = opml::render(open().sidebar().value());
  const auto opml_file = write("subs.opml", "<opml version=\"2.0\"><body><outline xmlUrl=\"https://x.example/\"/></body></opml>");
  const std::string refused = "error: the library " + library() + " can't be written: permission denied\n";

  struct Case {
    const char* name;
    fs::perms folder, file;
  };
  // Two ways to lose write access: a read-only library file in a writable folder, or a writable
  // file (0644) in a folder where nothing can be created or removed (0555).
  const Case cases[] = {
      {"write-protected file", fs::perms::all, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
      {"read-only folder", fs::perms(0555), fs::perms(0644)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(dir, c.folder);
    fs::permissions(library(), c.file);

    auto r = as_reader({"ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listed);
    r = as_reader({"export"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, exported);

    // Each of these commands writes to the library, so each must exit 1 with nothing on standard
    // output and the same single refusal line.
    for (std::vector<std::string> writing : {std::vector<std::string>{"serve", "--port", "0"},
                                             {"add", "https://x.example/"},
                                             {"import", opml_file.string()},
                                             {"refresh"}}) {
      SCOPED_TRACE(writing.front());
      r = as_reader(writing);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refused);
    }
    // Write access is restored at the end of each case because EXPECT failures don't return early,
    // so the next case and the fixture's cleanup can still write.
    fs::permissions(dir, fs::perms(0700));
    fs::permissions(library(), fs::perms(0644));
  }
  // None of the refused `add` or `import` runs changed the library, so it still has its one feed.
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds"), 1);
}

TEST_F(LibraryAccess, ALibraryLockedByAnotherProgramIsBusy) {
  (void)open();
  const auto opml_file = write("subs.opml", "<opml version=\"2.0\"><body><outline xmlUrl=\"https://x.example/\"/></body></opml>");
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until ROLLBACK, so the import, run
  // with normal rights, can only run out of time waiting.
  auto other = db::Connection::open(library());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // The import waits out the busy time-out, then gives up.
  auto r = larkspindle({"import", opml_file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the library " + library() + " is busy: another program is writing it\n");
  // The lock is released before the fixture tears the library down.
  ASSERT_TRUE(other->exec("ROLLBACK"));
}

}  // namespace
