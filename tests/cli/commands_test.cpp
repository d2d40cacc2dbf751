// The program as a user runs it: exit statuses, the failure line, and the exact output of the
// library commands against a loopback feed site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "cli_fixture.h"
#include "opml.h"
#include "support/scripted_server.h"

namespace {

using cli_test::CliTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An RSS document with `count` articles, guids prefix1, prefix2, ...
std::string rss(const std::string& title, int count, const std::string& prefix = "a") {
  // Each item gets the guid prefix plus i, the title "Article i" and a January 2024 date whose day
  // is built from i. A count of 0 gives a channel with no items, which the refresh tests use for a
  // feed that brings nothing new.
  std::ostringstream s;
  s << "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" << title
    << "</title><link>https://site.example/</link>";
  for (int i = 1; i <= count; ++i)
    s << "<item><guid>" << prefix << i << "</guid><title>Article " << i << "</title><pubDate>Mon, 0" << i
      << " Jan 2024 10:00:00 GMT</pubDate></item>";
  s << "</channel></rss>";
  return s.str();
}

// Serving the body with the RSS media type lets the program take the address as a feed directly,
// with no page to search for links.
support::Reply feed_reply(const std::string& body) { return support::Reply::ok(body, "application/rss+xml"); }

// getline drops each newline and adds no empty entry after a trailing one, so "a\nb\n" gives two
// lines. That is why a refresh printing two progress lines and a summary yields exactly three.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every case runs bare, with no --db. So the data directory the fixture points XDG_DATA_HOME at
// would be the library's home if any of these commands opened one.
TEST_F(CliTest, ExitStatusesWithoutTouchingTheLibrary) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // contained in standard output; nullptr: standard output is empty
    const char* err;  // contained in standard error; nullptr: standard error is empty
  };
  const Case cases[] = {
      {{}, 2, nullptr, "A local-first RSS reader"},
      {{"--help"}, 0, "Usage:", nullptr},
      {{"--version"}, 0, "larkspindle 0.1.0", nullptr},
      {{"--frobnicate"}, 2, nullptr, "unexpected argument '--frobnicate'"},
      {{"ls", "--bogus"}, 2, nullptr, "unexpected argument '--bogus'"},
      {{"serve", "--port", "70000"}, 2, nullptr, "invalid value '70000'"},
      {{"sync"}, 2, nullptr, "Sync this library"},
  };
  for (const auto& c : cases) {
    // Any failing expectation in this iteration is reported with the case's arguments.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = bare(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out) EXPECT_THAT(r.out, HasSubstr(c.out)); else EXPECT_EQ(r.out, "");
    if (c.err) EXPECT_THAT(r.err, HasSubstr(c.err)); else EXPECT_EQ(r.err, "");
    // The default library would live under dir/data. Its absence shows that help, version and
    // usage errors all end before a library is chosen or created.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  }
}

TEST_F(CliTest, LibraryPath) {
  // The default: the per-user data directory, created on first use.
  auto r = bare({"sync", "status"});
  // "sync status" opens the default library, so this run creates it even though it changes
  // nothing.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Not syncing. Sign in with `larkspindle sync login`.\n");
  // The default is XDG_DATA_HOME/larkspindle/larkspindle.db, and XDG_DATA_HOME is dir/data in the
  // fixture's environment.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "larkspindle" / "larkspindle.db"));

  // LARKSPINDLE_DB, several missing folders deep; --db wins over it.
  env["LARKSPINDLE_DB"] = (dir / "a" / "b" / "c" / "env.db").string();
  // bare passes the fixture's env member, so the variable set above reaches the program, and the
  // three missing folders get created.
  EXPECT_EQ(bare({"ls"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "c" / "env.db"));
  // The relative --db is resolved against dir, the working directory the program runs in. It wins
  // even though LARKSPINDLE_DB is still set.
  EXPECT_EQ(bare({"ls", "--db", "bare.db"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "bare.db"));
}

TEST_F(CliTest, FailureLine) {
  // A regular file in the middle of the library path makes the path impossible, and the operating
  // system's own message is printed after "error: ".
  write("plain", "not a folder");
  auto r = bare({"--db", (dir / "plain" / "lib.db").string(), "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: Not a directory\n");

  // A directory standing where the library file should be lets the path step succeed but makes the
  // open fail. The outer context names the path, the database's reason follows it, and the count
  // of newlines shows the whole chain stays on one line.
  std::filesystem::create_directories(dir / "folder.db");
  r = bare({"--db", (dir / "folder.db").string(), "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: could not open " + (dir / "folder.db").string() +
                                ": error returned from database: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // A path byte that is not valid UTF-8 is shown in the message as the three-byte sequence the
  // test expects, and the open is refused with its own reason.
  r = bare({"--db", (dir / "bad\xff.db").string(), "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: could not open " + (dir / "bad\xEF\xBF\xBD.db").string() +
                       ": the library path is not valid text\n");
}

TEST_F(CliTest, LogFilterThatIsNoFilterIsIgnored) {
  // The value names an unknown level and holds empty directives. The program must still run and
  // write nothing at all to standard error.
  env["LARKSPINDLE_LOG"] = "larkspindle=shouting,,=";
  auto r = larkspindle({"ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, EmptyLibrary) {
  const std::string none = "No feeds yet. Add one with `larkspindle add <url>`.\n";
  // ls and refresh share the same hint when there are no feeds.
  EXPECT_EQ(larkspindle({"ls"}).out, none);
  EXPECT_EQ(larkspindle({"refresh"}).out, none);
  auto r = larkspindle({"export"});
  EXPECT_EQ(r.status, 0);
  // Even an empty library exports a whole document, byte for byte the rendering of an empty
  // sidebar.
  EXPECT_EQ(r.out, opml::render(model::Sidebar{}));
  EXPECT_THAT(r.out, StartsWith("<?xml"));
}

TEST_F(CliTest, ListShowsFoldersFeedsAndTotals) {
  sql(R"(
    INSERT INTO folders (id, slug, name, position) VALUES (1, 'news', 'News', 0), (2, 'empty', 'Empty', 1);
    INSERT INTO feeds (id, slug, folder_id, position, url, title, custom_title, next_fetch_at, error_count, last_error)
    VALUES (1, 'alpha', 1, 0, 'https://a.example/feed', 'Alpha', NULL, 0, 0, NULL),
           (2, 'beta', 1, 1, 'https://b.example/feed', 'Beta', 'Beta mine', 0, 3, 'server responded with 500'),
           (3, 'delta', NULL, 0, 'https://d.example/feed', 'Delta', NULL, 0, 0, NULL);
    INSERT INTO items (feed_id, slug, guid, published_at, fetched_at, read_at, hidden_at)
    VALUES (1, 'a1', 'a1', 0, 0, NULL, NULL), (1, 'a2', 'a2', 0, 0, NULL, NULL), (1, 'a3', 'a3', 0, 0, NULL, NULL),
           (1, 'a4', 'a4', 0, 0, 5, NULL), (1, 'a5', 'a5', 0, 0, NULL, 5);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 123456)
    INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) SELECT 3, 'd' || i, 'd' || i, 0, 0 FROM n;
  )");
  // Alpha has five items, but a4 is read and a5 hidden, so it counts 3 unread. Beta shows its
  // custom title and its last error. Delta's 123456 generated items make the total 3 + 0 + 123456
  // = 123459. Counts are right-aligned in five columns, so a six-digit count gets no padding. The
  // empty folder still prints its name, and feeds with no folder come under Uncategorized.
  auto r = larkspindle({"ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "News\n"
            "    3  Alpha\n"
            "    0  Beta mine  (failing: server responded with 500)\n"
            "Empty\n"
            "Uncategorized\n"
            "123456  Delta\n"
            "123459 unread\n");

  // Folders without feeds outside them: no Uncategorized block.
  sql("DELETE FROM feeds WHERE id = 3");
  // With Delta gone, no feed is outside a folder, so the Uncategorized header disappears and the
  // total falls to 3.
  EXPECT_EQ(larkspindle({"ls"}).out,
            "News\n    3  Alpha\n    0  Beta mine  (failing: server responded with 500)\nEmpty\n3 unread\n");
}

TEST_F(CliTest, AddFeeds) {
  support::ScriptedServer site;
  site.on("/feed.xml", feed_reply(rss("Example", 3)));
  site.on("/second.xml", feed_reply(rss("Second", 1)));
  // A site of its own: its fixed feed paths must not find the feeds above.
  support::ScriptedServer page;
  page.on("/page", support::Reply::ok("<!doctype html><title>No feeds</title><p>hi", "text/html"));

  // The add fetches the feed at once, so the line reports the feed's own title and the items
  // stored.
  auto r = larkspindle({"add", site.url("/feed.xml")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added Example (3 new items)\n");

  // The surrounding spaces are trimmed before the duplicate check, so this is the same address and
  // fails with status 1.
  r = larkspindle({"add", "  " + site.url("/feed.xml") + " "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: already subscribed to this feed\n");

  r = larkspindle({"add", " ftp://files.example/x "});
  EXPECT_EQ(r.status, 1);
  // The error quotes the argument untrimmed, spaces included.
  EXPECT_EQ(r.err, "error: not a web address:  ftp://files.example/x \n");

  // The named folder is made before the feed is looked for, and stays.
  r = larkspindle({"add", page.url("/page"), "--folder", "Reading"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no feed found at this address\n");
  // Reading survives the failed add and prints with no feeds under it.
  EXPECT_EQ(larkspindle({"ls"}).out, "Reading\nUncategorized\n    3  Example\n3 unread\n");

  // The folder's name is not part of the line when it was given.
  r = larkspindle({"add", site.url("/second.xml"), "--folder", "Reading"});
  // With one item, the noun is singular.
  EXPECT_EQ(r.out, "Added Second (1 new item)\n");
  EXPECT_EQ(larkspindle({"ls"}).out, "Reading\n    1  Second\nUncategorized\n    3  Example\n4 unread\n");

  // A folder name that could not travel to the reader's other devices as typed makes nothing.
  for (const char* name : {"Work\nLater", "Work\x7f", "Work\xc2\x85"}) {
    // Each of the three names holds a character the check rejects, and the add fails before
    // anything is stored.
    r = larkspindle({"add", site.url("/feed.xml"), "--folder", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: a folder name can't hold control characters\n");
  }
  // Only Reading exists, so none of the rejected names made a folder.
  EXPECT_EQ(scalar("SELECT count(*) FROM folders"), 1);

  r = larkspindle({"add", "http://127.0.0.1:1/feed.xml"});
  EXPECT_EQ(r.status, 1);
  // A failed connection is reported under the "network error: " prefix, whatever the system's
  // reason.
  EXPECT_THAT(r.err, StartsWith("error: network error: "));
}

TEST_F(CliTest, ImportAndExport) {
  const auto file = write("subs.opml", R"x(<?xml version="1.0"?>
<opml version="2.0"><head><title>mine</title></head><body>
  <outline text="Loose" title="Loose" type="rss" xmlUrl="https://loose.example/feed"/>
  <outline text="News">
    <outline text="A" title="A" type="rss" xmlUrl="https://a.example/feed" htmlUrl="https://a.example/"/>
    <outline text="A again" title="A again" type="rss" xmlUrl="https://a.example/feed"/>
    <outline text="Bad" title="Bad" type="rss" xmlUrl="javascript:alert(1)"/>
  </outline>
</body></opml>
)x");
  // Loose and A are added. The second outline with A's address counts as skipped, the javascript:
  // address gets its own line, and the hint follows. Nothing is fetched yet.
  auto r = larkspindle({"import", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Added 2 feeds, skipped 1 already subscribed.\n"
            "  ignored invalid feed URL: javascript:alert(1)\n"
            "Run `larkspindle refresh` or `larkspindle serve` to fetch them.\n");
  // Counts are 0 because import only subscribes. A keeps the folder it had in the file.
  EXPECT_EQ(larkspindle({"ls"}).out, "News\n    0  A\nUncategorized\n    0  Loose\n0 unread\n");

  r = larkspindle({"import", file.string()});
  // Now all three valid outlines are skipped, including the in-file duplicate. The hint line is
  // gone because nothing was added.
  EXPECT_EQ(r.out, "Added 0 feeds, skipped 3 already subscribed.\n  ignored invalid feed URL: javascript:alert(1)\n");

  // Exactly the rendered document, nothing after it.
  r = larkspindle({"export"});
  EXPECT_EQ(r.status, 0);
  // The expected text is rendered from the sidebar read in this process, so the export must add
  // nothing around that document.
  auto sidebar = open().sidebar();
  ASSERT_TRUE(sidebar);
  EXPECT_EQ(r.out, opml::render(*sidebar));
  EXPECT_THAT(r.out, HasSubstr("xmlUrl=\"https://a.example/feed\""));

  // The export reads back as the same subscriptions.
  const auto again = write("again.opml", r.out);
  // Removing the library together with its WAL and shared-memory side files leaves a fresh empty
  // library for the re-import.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(library() + suffix);
  r = larkspindle({"import", again.string()});
  // The export holds only the two distinct feeds, so both are added again and nothing is skipped.
  EXPECT_THAT(r.out, StartsWith("Added 2 feeds, skipped 0 already subscribed.\n"));
  EXPECT_EQ(larkspindle({"ls"}).out, "News\n    0  A\nUncategorized\n    0  Loose\n0 unread\n");
}

TEST_F(CliTest, ImportFailures) {
  auto r = larkspindle({"import", (dir / "missing.opml").string()});
  EXPECT_EQ(r.status, 1);
  // Read failures name the path and end with the operating system's message.
  EXPECT_EQ(r.err, "error: could not read " + (dir / "missing.opml").string() + ": No such file or directory\n");

  // A file that is not UTF-8 is read in the encoding its declaration names.
  const auto latin1 = write("latin1.opml",
                            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><opml version=\"2.0\"><body>"
                            "<outline text=\"caf\xe9\" xmlUrl=\"https://latin.example/feed\"/></body></opml>");
  r = larkspindle({"import", latin1.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The single Latin-1 byte must reach ls decoded into UTF-8.
  EXPECT_THAT(larkspindle({"ls"}).out, HasSubstr("caf\u00e9"));

  r = larkspindle({"import", dir.string()});
  EXPECT_EQ(r.status, 1);
  // A directory given as the file is refused at the read, with the system's "Is a directory".
  EXPECT_EQ(r.err, "error: could not read " + dir.string() + ": Is a directory\n");

  r = larkspindle({"import", write("empty.opml", "").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: not a valid OPML file: "));
  // An empty file fails parsing, and the reason stays on the one error line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  r = larkspindle({"import", write("nofeeds.opml", "<opml version=\"2.0\"><body><outline text=\"x\"/></body></opml>").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // An outline without an xmlUrl is not a feed. The import succeeds with zero counts and no hint
  // line.
  EXPECT_EQ(r.out, "Added 0 feeds, skipped 0 already subscribed.\n");
}

TEST_F(CliTest, FeedTextIsPrintedWithoutControlCharacters) {
  // bad is what the program prints in place of each control character it refuses to pass to the
  // terminal.
  const std::string bad = "\xEF\xBF\xBD";
  // JSON can carry what XML cannot: ESC and BEL in a title.
  support::ScriptedServer site;
  site.on("/feed.json",
          support::Reply::ok(R"({"version":"https://jsonfeed.org/version/1.1","title":"Evil\u001b]0;pwned\u0007\u009b2J",)"
                             R"("items":[{"id":"1","title":"x","content_text":"y"}]})",
                             "application/feed+json"));
  auto r = larkspindle({"add", site.url("/feed.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added Evil" + bad + "]0;pwned" + bad + bad + "2J (1 new item)\n");
  // The library keeps the title as sent.
  EXPECT_EQ(scalar("SELECT title = 'Evil' || char(27) || ']0;pwned' || char(7) || char(155) || '2J' FROM feeds"), 1);

  // A folder name with ESC and an error text with a carriage return are written straight to the
  // library. This shows the same replacement covers names and errors that never came from a feed.
  sql("INSERT INTO folders (slug, name, position) VALUES ('f', 'Folder' || char(27) || '[31m', 0);"
      "UPDATE feeds SET last_error = 'sent ' || char(13) || 'back'");
  EXPECT_EQ(larkspindle({"ls"}).out, "Folder" + bad + "[31m\nUncategorized\n    1  Evil" + bad + "]0;pwned" + bad +
                                         bad + "2J  (failing: sent " + bad + "back)\n1 unread\n");

  // Swapping the reply makes the next refresh fail. The failure line prints the title with the
  // same replacements.
  site.on("/feed.json", support::Reply::with_status(500));
  EXPECT_EQ(larkspindle({"refresh"}).out, "  !     Evil" + bad + "]0;pwned" + bad + bad +
                                              "2J: server responded with 500\nChecked 1 feed: 0 new items, 1 feed failed\n");
}

TEST_F(CliTest, ImportBesideAnotherProcessWritingMarks) {
  // Enough feeds that one transaction would hold the library for long.
  constexpr int kFeeds = 20'000;
  std::string body;
  for (int i = 0; i < kFeeds; ++i)
    body += "<outline text=\"Feed " + std::to_string(i % 10 == 0 ? 0 : i) + "\" xmlUrl=\"https://f" + std::to_string(i) +
            ".example/\"/>";
  const auto file = write("big.opml", "<opml version=\"2.0\"><body>" + body + "</body></opml>");
  // One feed and one item exist before the import, so the mark writer has an item to change. The
  // count query subtracts this feed.
  sql("INSERT INTO feeds (id, slug, position, url, title, next_fetch_at) VALUES (1, 'mine', 0, 'https://mine.example/', 'Mine', 0);"
      "INSERT INTO items (id, feed_id, slug, guid, published_at, fetched_at) VALUES (1, 1, 'a', 'a', 0, 0)");

  // The import runs as a child process while this loop keeps working against the same library
  // file.
  cli_test::Child import({"--db", library(), "import", file.string()}, env, dir);
  // This process writes marks, each in a transaction of its own, until the import ends.
  db::Db marks = open();
  int writes = 0, failures = 0;
  bool saw_part = false;  // readers see stored feeds before the import ends
  std::vector<std::int64_t> seen;
  std::string failure;
  // The deadline keeps the loop finite if the count never reaches kFeeds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    // The parity of writes alternates read and unread, so every call changes the stored mark.
    auto r = marks.set_read(model::ItemId{1}, writes % 2 == 0);
    ++writes;
    if (!r) {
      ++failures;
      // Only the last failure's message is kept, for the report below.
      failure = r.error().message();
    }
    auto count = marks.with_conn([](db::Connection& c) -> core::Result<std::int64_t, db::DbError> {
      auto st = c.prepare("SELECT COUNT(*) - 1 FROM feeds");
      if (!st) return core::unexpected(db::DbError(st.error()));
      if (auto e = st->expect_row(); !e) return core::unexpected(db::DbError(e.error()));
      return st->column_int64(0);
    });
    ASSERT_TRUE(count) << count.error();
    const std::int64_t stored = *count;
    seen.push_back(stored);
    // A count strictly between 0 and kFeeds means part of the import was committed and visible
    // before it ended.
    saw_part = saw_part || (stored > 0 && stored < kFeeds);
    if (stored == kFeeds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The child gets its own 60-second limit after the loop. A child still running then fails the
  // assertion.
  auto done = import.wait(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
  EXPECT_EQ(done->out, "Added 20000 feeds, skipped 0 already subscribed.\n"
                       "Run `larkspindle refresh` or `larkspindle serve` to fetch them.\n");
  // No mark write may fail while the import holds the library.
  EXPECT_EQ(failures, 0) << failure;
  EXPECT_GT(writes, 1);
  std::set<std::int64_t> distinct(seen.begin(), seen.end());
  // On failure, the distinct counts this process saw are printed along with how many samples it
  // took.
  EXPECT_TRUE(saw_part) << ::testing::PrintToString(std::vector<std::int64_t>(distinct.begin(), distinct.end())) << " of " << seen.size();
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT slug) FROM feeds"), kFeeds + 1);
}

class Refresh : public CliTest {
 protected:
  void subscribe(int id, const std::string& slug, const std::string& url, const std::string& title,
                 const std::string& custom = "") {
    // The values are spliced into the SQL unescaped, so callers pass text without quotes. position
    // copies id, an empty custom becomes NULL, and next_fetch_at gets a fixed far-ahead value.
    sql("INSERT INTO feeds (id, slug, position, url, title, custom_title, next_fetch_at) VALUES (" +
        std::to_string(id) + ", '" + slug + "', " + std::to_string(id) + ", '" + url + "', '" + title + "', " +
        (custom.empty() ? "NULL" : "'" + custom + "'") + ", 4102444800)");
  }
  // Each test gets its own server, and its feed addresses point at it.
  support::ScriptedServer site;
};

TEST_F(Refresh, ProgressLinesAndSummary) {
  site.on("/a.xml", feed_reply(rss("Alpha", 3)));
  site.on("/b.xml", support::Reply::with_status(500));
  site.on("/c.xml", feed_reply(rss("Gamma", 0)));
  // Scheduled far ahead: refresh makes every feed due.
  subscribe(1, "alpha", site.url("/a.xml"), "Alpha", "Alpha mine");
  subscribe(2, "beta", site.url("/b.xml"), "Beta");
  subscribe(3, "gamma", site.url("/c.xml"), "Gamma");

  auto r = larkspindle({"refresh"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  // Gamma brings nothing, so it gets no progress line. That leaves two progress lines and the
  // summary.
  ASSERT_EQ(out.size(), 3u) << r.out;
  // Progress lines come in the order the fetches finish; the summary last.
  EXPECT_EQ((std::set<std::string>{out[0], out[1]}),
            (std::set<std::string>{"  +3    Alpha mine", "  !     Beta: server responded with 500"}));
  EXPECT_EQ(out[2], "Checked 3 feeds: 3 new items, 1 feed failed");
  // The 500 raises Beta's error_count from 0 to 1.
  EXPECT_EQ(scalar("SELECT error_count FROM feeds WHERE id = 2"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM items WHERE feed_id = 1"), 3);
  // Each feed is requested exactly once even though all were scheduled far ahead.
  for (const char* path : {"/a.xml", "/b.xml", "/c.xml"}) EXPECT_EQ(site.requests(path).size(), 1u) << path;

  // Nothing new: no line for the feed, and the count is the plural of none.
  site.on("/b.xml", feed_reply(rss("Beta", 1, "b")));
  r = larkspindle({"refresh"});
  // Alpha and Gamma return only guids already stored. Beta's one new guid, with prefix b, gives
  // the only line, a singular noun and no failed clause.
  EXPECT_EQ(r.out, "  +1    Beta\nChecked 3 feeds: 1 new item\n");
}

TEST_F(Refresh, AnImportKeepsTheReadersNamesThroughTheFirstFetch) {
  site.on("/a.xml", feed_reply(rss("Alpha", 1)));
  site.on("/b.xml", feed_reply(rss("Beta", 0)));
  site.on("/c.xml", feed_reply(rss("Gamma", 0)));
  // As another reader exports: a renamed feed, one under its own title, one without a name,
  // and an address relative to nothing.
  const auto file = write("moved.opml", "<?xml version=\"1.0\"?><opml version=\"1.0\"><body>"
                                        "<outline text=\"My Alpha\" type=\"rss\" xmlUrl=\"" + site.url("/a.xml") + "\"/>"
                                        "<outline text=\"Beta\" type=\"rss\" xmlUrl=\"" + site.url("/b.xml") + "\"/>"
                                        "<outline type=\"rss\" xmlUrl=\"" + site.url("/c.xml") + "\"/>"
                                        "<outline text=\"Elsewhere\" type=\"rss\" xmlUrl=\"/relative/feed.xml\"/>"
                                        "</body></opml>");
  auto r = larkspindle({"import", file.string()});
  // The relative address is refused and listed. The other three are added.
  EXPECT_EQ(r.out,
            "Added 3 feeds, skipped 0 already subscribed.\n"
            "  ignored invalid feed URL: /relative/feed.xml\n"
            "Run `larkspindle refresh` or `larkspindle serve` to fetch them.\n");
  r = larkspindle({"refresh"});
  // After the first fetch, the progress line still uses the imported name rather than the feed's
  // own title.
  EXPECT_EQ(r.out, "  +1    My Alpha\nChecked 3 feeds: 1 new item\n");
  r = larkspindle({"refresh"});
  EXPECT_EQ(r.out, "Checked 3 feeds: 0 new items\n");
  // Beta's imported name matched the feed's title, and Gamma had none, so both show the fetched
  // titles.
  EXPECT_EQ(larkspindle({"ls"}).out, "Uncategorized\n    1  My Alpha\n    0  Beta\n    0  Gamma\n1 unread\n");
  // Only "My Alpha" was stored as a custom title.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM feeds WHERE custom_title IS NOT NULL"), 1);
  // The export writes the custom title as the outline's text.
  EXPECT_THAT(larkspindle({"export"}).out, HasSubstr("<outline text=\"My Alpha\" type=\"rss\" xmlUrl=\"" + site.url("/a.xml")));
}

TEST_F(Refresh, OneFeed) {
  site.on("/a.xml", feed_reply(rss("Alpha", 0)));
  subscribe(1, "alpha", site.url("/a.xml"), "Alpha");
  // One feed gives the singular "1 feed".
  EXPECT_EQ(larkspindle({"refresh"}).out, "Checked 1 feed: 0 new items\n");
  site.on("/a.xml", support::Reply::with_status(404));
  // A 404 is reported like the 500, and the summary adds the failed clause.
  EXPECT_EQ(larkspindle({"refresh"}).out,
            "  !     Alpha: server responded with 404\nChecked 1 feed: 0 new items, 1 feed failed\n");
}

}  // namespace
