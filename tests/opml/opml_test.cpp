/*
 * Tests OPML export and import against a real library opened in a temporary directory. Export
 * renders the database sidebar into an exact document. opml::parse turns text into Subscriptions
 * holding loose feeds, flattened folders and the addresses it could not use. opml::import then
 * writes those into a Db and reports added, skipped and invalid entries. The reader tests pin the
 * exact error texts, the accepted versions and encodings, the refusal of entity declarations and
 * the rule that an external DTD is never requested; a scripted server counts any request.
 */
#include "opml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "store/store_fixture.h"
#include "support/scripted_server.h"

namespace {

using store_test::TempDir;

// Throws when the address does not parse, so a mistyped literal stops the test instead of yielding
// an empty optional.
url::Url U(const std::string& s) {
  auto u = url::Url::parse(s);
  if (!u) throw std::runtime_error("bad test address " + s);
  return *u;
}

// Fixed instant used for every insert and import. The import test expects newly stored feeds to be
// due at exactly these seconds.
const core::Instant kNow{1'700'000'000, 250'000'000};

// The version is inserted unescaped, so a test can put entity and character references into the
// attribute.
std::string doc(const std::string& body, const std::string& version = "2.0") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"" + version +
         "\"><head><title>x</title></head><body>" + body + "</body></opml>\n";
}

// Throws with the reader's error text, so callers can use the Subscriptions directly.
opml::Subscriptions parsed(const std::string& text) {
  auto r = opml::parse(text);
  if (!r) throw std::runtime_error("parse failed: " + r.error().text());
  return std::move(*r);
}

// Records a failure when the text parses and returns an empty string then, so a following equality
// check on the error text also fails.
std::string failure(const std::string& text) {
  auto r = opml::parse(text);
  EXPECT_FALSE(r) << "parsed: " << text;
  return r ? std::string() : r.error().text();
}

std::vector<std::string> urls(const std::vector<opml::FeedEntry>& feeds) {
  std::vector<std::string> out;
  for (const auto& f : feeds) out.push_back(f.url.href());
  return out;
}

// dir is declared before db, so the directory exists when open_library runs and is destroyed only
// after the database.
class Library : public ::testing::Test {
 protected:
  // Inserts at kNow, optionally into a folder and with a site address, and throws on any store
  // error.
  model::Feed add(const std::string& address, const std::string& title,
                  std::optional<model::FolderId> folder = std::nullopt,
                  std::optional<std::string> site = std::nullopt) {
    std::optional<url::Url> site_url;
    if (site) site_url = U(*site);
    auto f = db.insert_feed(model::NewFeed{folder, U(address), title, site_url}, kNow);
    if (!f) throw std::runtime_error("insert failed: " + f.error().message());
    return *f;
  }
  model::Folder folder(const std::string& name) {
    auto f = db.create_folder(name);
    if (!f) throw std::runtime_error("folder failed: " + f.error().message());
    return *f;
  }
  // Renders the sidebar as the store returns it at the time of the call, so folder and feed order
  // come from the store.
  std::string exported() {
    auto sidebar = db.sidebar();
    if (!sidebar) throw std::runtime_error("sidebar failed: " + sidebar.error().message());
    return opml::render(*sidebar);
  }
  // Takes the target database as an argument, so the round-trip test can import into a second
  // library.
  opml::ImportReport import(const std::string& text, const db::Db& into) {
    auto r = opml::import(into, parsed(text), kNow);
    if (!r) throw std::runtime_error("import failed: " + r.error().message());
    return *r;
  }
  std::int64_t count(const std::string& table) { return store_test::scalar(db, "SELECT COUNT(*) FROM " + table); }

  TempDir dir;
  db::Db db = store_test::open_library(dir);
};

// ---------------------------------------------------------------------------------------
// Export

TEST_F(Library, ExportWritesTheExactDocument) {
  // The markup characters in the names check escaping of &, quotes and angle brackets. The folder
  // with no feeds checks that empty folders are still written.
  auto news = folder("News & \"Views\"");
  folder("Empty");
  add("https://a.example/feed", "Alpha <1>", news.id, "https://a.example/");
  auto b = add("https://b.example/rss?x=1&y=2", "Beta", news.id);
  // The export writes the custom title in both text and title. Beta has no site address, so its
  // outline has no htmlUrl.
  ASSERT_TRUE(db.set_custom_title(b.id, "Tom's & Jerry's"));
  // A feed outside any folder is written after all folders in the body.
  add("http://c.example/atom.xml", "Gamma\xE2\x80\x94\x01", std::nullopt, "https://c.example/");

  EXPECT_EQ(exported(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\"><head><title>larkspindle subscriptions</title></head><body>"
            "<outline text=\"News &amp; &quot;Views&quot;\" title=\"News &amp; &quot;Views&quot;\">"
            "<outline text=\"Alpha &lt;1&gt;\" type=\"rss\" xmlUrl=\"https://a.example/feed\" "
            "htmlUrl=\"https://a.example/\" title=\"Alpha &lt;1&gt;\"/>"
            "<outline text=\"Tom&apos;s &amp; Jerry&apos;s\" type=\"rss\" "
            "xmlUrl=\"https://b.example/rss?x=1&amp;y=2\" title=\"Tom&apos;s &amp; Jerry&apos;s\"/>"
            "</outline>"
            "<outline text=\"Empty\" title=\"Empty\"/>"
            // A control character XML cannot hold is left out; the dash stays as UTF-8.
            "<outline text=\"Gamma\xE2\x80\x94\" type=\"rss\" xmlUrl=\"http://c.example/atom.xml\" "
            "htmlUrl=\"https://c.example/\" title=\"Gamma\xE2\x80\x94\"/>"
            "</body></opml>\n");
}

TEST_F(Library, AnEmptyLibraryExportsAnEmptyBodyThatDoesNotImport) {
  std::string text = exported();
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\"><head><title>larkspindle subscriptions</title></head><body/></opml>\n");
  // The exporter writes an empty body element, but the reader needs at least one outline, so an
  // empty library's export cannot be imported.
  EXPECT_EQ(failure(text), "not a valid OPML file: OPML body has no <outline> elements");
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(OpmlParse, ReaderFailureTexts) {
  // Every reader error shares one prefix. Only the version and missing-outline cases carry their
  // own detail; all other faults become the generic XML failure.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string outline = "<outline text=\"a\" xmlUrl=\"https://a.example/\"/>";
  const std::vector<Case> cases = {
      {"version 3.0", doc(outline, "3.0"), "not a valid OPML file: Unsupported OPML version: \"3.0\""},
      {"version needing escapes", doc(outline, "2.0&quot;\\&#9;"),
       "not a valid OPML file: Unsupported OPML version: \"2.0\\\"\\\\\\t\""},
      {"version with spaces", doc(outline, " 2.0"), "not a valid OPML file: Unsupported OPML version: \" 2.0\""},
      {"no outline", doc("<p/>"), "not a valid OPML file: OPML body has no <outline> elements"},
      {"empty body", doc(""), "not a valid OPML file: OPML body has no <outline> elements"},
      {"not XML", "this is not xml", "not a valid OPML file: Failed to process XML file"},
      {"empty text", "", "not a valid OPML file: Failed to process XML file"},
      {"not well-formed", doc("<outline text=\"a\">"), "not a valid OPML file: Failed to process XML file"},
      {"another root", "<rss version=\"2.0\"><body>" + outline + "</body></rss>",
       "not a valid OPML file: Failed to process XML file"},
      {"no version", "<opml><body>" + outline + "</body></opml>", "not a valid OPML file: Failed to process XML file"},
      {"no body", "<opml version=\"2.0\"><head/></opml>", "not a valid OPML file: Failed to process XML file"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.name;

  // source() gives the detail without the common prefix.
  auto e = opml::parse(doc(outline, "3.0"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().source(), "Unsupported OPML version: \"3.0\"");
}

TEST(OpmlParse, AcceptsTheThreeVersionsAndAByteOrderMark) {
  // Each of the three accepted version values yields the same single feed.
  for (const char* v : {"1.0", "1.1", "2.0"})
    EXPECT_EQ(urls(parsed(doc("<outline text=\"a\" xmlUrl=\"https://a.example/\"/>", v)).feeds),
              std::vector<std::string>{"https://a.example/"})
        << v;
  auto plain = parsed(doc("<outline text=\"a\" xmlUrl=\"https://a.example/\"/>"));
  auto bom = parsed("\xEF\xBB\xBF" + doc("<outline text=\"a\" xmlUrl=\"https://a.example/\"/>"));
  EXPECT_EQ(urls(bom.feeds), urls(plain.feeds));
  EXPECT_EQ(bom.feeds[0].title, plain.feeds[0].title);
}

TEST(OpmlParse, ReadsTheEncodingTheDocumentNames) {
  const std::string body = "<opml version=\"2.0\"><body><outline text=\"Caf\xe9 \x93news\x94\" xmlUrl=\"https://a.example/\"/>"
                           "</body></opml>";
  // Widens text to UTF-16 little-endian after the given mark by adding a zero byte after each
  // character. This is right only for ASCII, so the non-ASCII code units are spliced in by hand.
  auto utf16 = [](std::string_view bom, const std::string& text) {
    std::string out(bom);
    for (char c : text) {
      out += c;
      out += '\0';
    }
    return out;
  };
  for (const std::string& text : {
           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body,
           "<?xml version='1.0' encoding='windows-1252'?>" + body,
           // UTF-16 by its byte-order mark: "Caf" U+00E9 and the quotation marks as UTF-16.
           utf16("\xFF\xFE", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><opml version=\"2.0\"><body><outline text=\"Caf") +
               std::string("\xE9\0 \0\x1C\x20", 6) + utf16("", "news") + std::string("\x1D\x20", 2) +
               utf16("", "\" xmlUrl=\"https://a.example/\"/></body></opml>"),
       }) {
    // The title must decode to the same text whether the encoding comes from the declaration or
    // from the byte-order mark.
    auto s = parsed(text);
    ASSERT_EQ(s.feeds.size(), 1u);
    EXPECT_EQ(s.feeds[0].title, "Caf\u00e9 \u201cnews\u201d");
  }
}

TEST(OpmlParse, FeedsTitlesAndAddresses) {
  auto s = parsed(doc(
      "<outline type=\"atom\" text=\" Text \" title=\"  Title\xC2\xA0\" xmlUrl=\" Example.COM/feed \" "
      "htmlUrl=\"https://example.com/\"/>"
      "<outline text=\"From text\" title=\" \" xmlUrl=\"http://b.example/rss\" htmlUrl=\"not a url\"/>"
      "<outline text=\"\xE2\x80\x83\" xmlUrl=\"http://c.example/rss\" htmlUrl=\"ftp://c.example/\">"
      "<outline text=\"child feed\" xmlUrl=\"http://ignored.example/\"/></outline>"
      "<outline text=\"bad\" xmlUrl=\" mailto:a@b.example \"/>"
      "<outline text=\"bad too\" xmlUrl=\"\"/>"
      "<outline text=\"relative\" xmlUrl=\"/relative/feed.xml\"/>"
      "<outline text=\"relative too\" xmlUrl=\" ../up/feed.xml\"/>"
      "<outline text=\"no scheme\" xmlUrl=\"//other.example/feed\"/>"));
  ASSERT_EQ(urls(s.feeds),
            (std::vector<std::string>{"https://example.com/feed", "http://b.example/rss", "http://c.example/rss"}));
  EXPECT_EQ(s.feeds[0].title, "Title");
  EXPECT_EQ(s.feeds[0].site_url, U("https://example.com/"));
  EXPECT_EQ(s.feeds[1].title, "From text");
  EXPECT_EQ(s.feeds[1].site_url, std::nullopt);
  // The text holds only that multi-byte character and counts as blank, so there is no title.
  EXPECT_EQ(s.feeds[2].title, std::nullopt);
  EXPECT_EQ(s.feeds[2].site_url, U("ftp://c.example/"));
  // Unusable addresses are kept exactly as written, untrimmed.
  // A path has no host to read: the file gives no address to resolve it against.
  EXPECT_EQ(s.invalid, (std::vector<std::string>{" mailto:a@b.example ", "", "/relative/feed.xml", " ../up/feed.xml",
                                                 "//other.example/feed"}));
  EXPECT_TRUE(s.folders.empty());
}

TEST(OpmlParse, FoldersAreFlattenedMergedByExactNameAndDroppedWhenEmpty) {
  // Nested folders give their feeds to the outermost folder. Names merge only when they match
  // exactly, so Tech and tech stay apart, and the Tech title of the last outline joins the first
  // folder. A folder with no usable feed is dropped. A non-blank title names the folder, otherwise
  // the trimmed text does, and blank gives the empty name.
  auto s = parsed(doc(
      "<outline text=\"Tech\">"
      "  <outline text=\"a\" xmlUrl=\"https://a.example/\"/>"
      "  <outline text=\"Nested\"><outline text=\"Deeper\">"
      "    <outline text=\"b\" xmlUrl=\"https://b.example/\"/></outline></outline>"
      "</outline>"
      "<outline text=\"tech\"><outline text=\"c\" xmlUrl=\"https://c.example/\"/></outline>"
      "<outline text=\"Only bad\"><outline text=\"x\" xmlUrl=\"javascript:alert(1)\"/></outline>"
      "<outline text=\"Empty\"/>"
      "<outline title=\" \" text=\"  Word  \"><outline text=\"d\" xmlUrl=\"https://d.example/\"/></outline>"
      "<outline title=\"\" text=\" \"><outline text=\"e\" xmlUrl=\"https://e.example/\"/></outline>"
      "<outline text=\"f\" xmlUrl=\"https://f.example/\"/>"
      "<outline title=\"Tech\" text=\"other\"><outline text=\"g\" xmlUrl=\"https://g.example/\"/></outline>"));
  ASSERT_EQ(s.folders.size(), 4u);
  EXPECT_EQ(s.folders[0].name, "Tech");
  EXPECT_EQ(urls(s.folders[0].feeds),
            (std::vector<std::string>{"https://a.example/", "https://b.example/", "https://g.example/"}));
  EXPECT_EQ(s.folders[1].name, "tech");
  EXPECT_EQ(s.folders[2].name, "Word");
  EXPECT_EQ(urls(s.folders[2].feeds), std::vector<std::string>{"https://d.example/"});
  EXPECT_EQ(s.folders[3].name, "");
  EXPECT_EQ(urls(s.feeds), std::vector<std::string>{"https://f.example/"});
  EXPECT_EQ(s.invalid, std::vector<std::string>{"javascript:alert(1)"});
}

// ---------------------------------------------------------------------------------------
// Hostile documents: nothing is expanded, read or fetched.

TEST(OpmlParse, RefusesEntityDeclarationsWithoutLoadingAnything) {
  // The server records every request, so the test can show that nothing was loaded.
  support::ScriptedServer evil;
  evil.on("/x", support::Reply::ok("<!ENTITY leak 'gotcha'>", "application/xml-dtd"));
  const std::string body = "<body><outline text=\"&e;\" xmlUrl=\"https://a.example/\"/></body></opml>";
  // Every case declares an entity in an internal subset, from external system identifiers to a
  // plain internal string. Any declaration makes the parse fail.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"file entity", "<?xml version=\"1.0\"?><!DOCTYPE opml [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                      "<opml version=\"2.0\">" + body},
      {"network entity", "<!DOCTYPE opml [<!ENTITY e SYSTEM \"" + evil.url("/x") + "\">]><opml version=\"2.0\">" + body},
      {"parameter entity", "<!DOCTYPE opml [<!ENTITY % p SYSTEM \"" + evil.url("/x") + "\"> %p;]>"
                           "<opml version=\"2.0\">" + body},
      {"unparsed entity", "<!DOCTYPE opml [<!NOTATION n SYSTEM \"n\"><!ENTITY e SYSTEM \"" + evil.url("/x") +
                          "\" NDATA n>]><opml version=\"2.0\">" + body},
      {"internal entity", "<!DOCTYPE opml [<!ENTITY e \"harmless\">]><opml version=\"2.0\">" + body},
  };
  for (const auto& [name, text] : cases)
    EXPECT_EQ(failure(text), "not a valid OPML file: Failed to process XML file") << name;
  EXPECT_TRUE(evil.requests().empty());
}

TEST(OpmlParse, RefusesAnEntityBombQuickly) {
  // Ten levels of entities, each naming the one before ten times. Fully expanding l9 would mean
  // 10^9 copies of l0, so the reader must refuse quickly.
  std::string dtd = "<!DOCTYPE opml [<!ENTITY l0 \"lollollollollollollollollol\">";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  std::string text = dtd + "<opml version=\"2.0\"><body><outline text=\"&l9;\" title=\"&l9;\" "
                           "xmlUrl=\"https://a.example/\"/></body></opml>";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(text), "not a valid OPML file: Failed to process XML file");
  // Refusal must come well under five seconds, so the reader cannot be expanding before it fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(OpmlParse, AnExternalDtdIsNeverFetched) {
  support::ScriptedServer evil;
  evil.on("/opml.dtd", support::Reply::ok("<!ENTITY e 'x'>", "application/xml-dtd"));
  // A DOCTYPE with only an external identifier is allowed. Parsing uses the document alone and
  // never requests the DTD.
  auto s = parsed("<!DOCTYPE opml SYSTEM \"" + evil.url("/opml.dtd") + "\"><opml version=\"2.0\"><body>"
                  "<outline text=\"a\" xmlUrl=\"https://a.example/\"/></body></opml>");
  EXPECT_EQ(urls(s.feeds), std::vector<std::string>{"https://a.example/"});
  EXPECT_TRUE(evil.requests().empty());
}

// ---------------------------------------------------------------------------------------
// Import

TEST_F(Library, ImportStoresFoldersAndFeedsAndSkipsDuplicates) {
  auto existing = folder("Tech");
  add("https://known.example/feed", "Known");
  // The work list holds the top-level A twice first, then Tech's A and Known again, then New's
  // feed. Known is already stored and Tech's A repeats an earlier address, so 2 are added and 2
  // are skipped.
  auto report = import(doc("<outline text=\"Tech\">"
                           "<outline text=\"A\" xmlUrl=\"https://a.example/feed\"/>"
                           "<outline text=\"Known again\" xmlUrl=\"https://known.example/feed\"/></outline>"
                           "<outline text=\"New\"><outline text=\"\" xmlUrl=\"http://b.example:8080/rss\"/></outline>"
                           "<outline text=\"A twice\" xmlUrl=\"https://a.example/feed\"/>"
                           "<outline text=\"bad\" xmlUrl=\"gopher://x\"/>"),
                       db);
  EXPECT_EQ(report.added, 2u);
  EXPECT_EQ(report.skipped, 2u);
  EXPECT_EQ(report.invalid, std::vector<std::string>{"gopher://x"});
  // The ordered_json dump pins the field order added, skipped, invalid.
  nlohmann::ordered_json j = report;
  EXPECT_EQ(j.dump(), R"({"added":2,"skipped":2,"invalid":["gopher://x"]})");

  // The top-level copy of a.example came first in the work list, so it is the one stored,
  // outside any folder; the folder's copy was skipped.
  auto sidebar = db.sidebar();
  ASSERT_TRUE(sidebar);
  ASSERT_EQ(sidebar->folders.size(), 2u);
  // The existing Tech folder is found by name, not created again.
  EXPECT_EQ(sidebar->folders[0].folder.id, existing.id);
  EXPECT_TRUE(sidebar->folders[0].feeds.empty());
  EXPECT_EQ(sidebar->folders[1].folder.name, "New");
  ASSERT_EQ(sidebar->folders[1].feeds.size(), 1u);
  EXPECT_EQ(sidebar->folders[1].feeds[0].title, "b.example");  // no title: the host
  ASSERT_EQ(sidebar->uncategorized.size(), 2u);
  EXPECT_EQ(sidebar->uncategorized[1].title, "A twice");
  // The two imported feeds and the feed added at kNow are all due at that instant.
  EXPECT_EQ(store_test::scalar(db, "SELECT COUNT(*) FROM feeds WHERE next_fetch_at = 1700000000"), 3);
}

// A folder name or a title with a control character could not reach the reader's other
// devices as written: those feeds are reported as the unusable addresses are, the rest comes in.
TEST_F(Library, NamesWithControlCharactersAreRefusedEntries) {
  // The references &#10;, &#127; and &#x85; are refused, while &#9; is accepted, so D keeps a tab
  // in its title. Bad&#10;Name refuses both its feeds, nested Inner included, and creates no
  // folder. Go&#127;od does not matter because the folder takes its title, Good. Refused feeds are
  // reported by their address as written.
  auto report = import(doc("<outline text=\"Bad&#10;Name\">"
                           "<outline text=\"a\" xmlUrl=\"https://a.example/\"/>"
                           "<outline text=\"Inner\"><outline text=\"b\" xmlUrl=\" https://b.example/\"/></outline>"
                           "</outline>"
                           "<outline title=\"Good\" text=\"Go&#127;od\">"
                           "<outline title=\"C&#x85;x\" text=\"C\" xmlUrl=\"https://c.example/\"/>"
                           "<outline text=\"D&#9;tab\" xmlUrl=\"https://d.example/\"/></outline>"
                           "<outline text=\"E&#127;\" xmlUrl=\"https://e.example/\"/>"
                           "<outline text=\"F\" xmlUrl=\"https://f.example/\"/>"),
                       db);
  EXPECT_EQ(report.added, 2u);
  EXPECT_EQ(report.invalid, (std::vector<std::string>{"https://a.example/", " https://b.example/",
                                                      "https://c.example/", "https://e.example/"}));
  EXPECT_EQ(store_test::text(db, "SELECT group_concat(line, '; ') FROM (SELECT ifnull(d.name, '-') || ' ' || f.url || "
                                 "' ' || f.custom_title AS line FROM feeds f LEFT JOIN folders d ON d.id = f.folder_id "
                                 "ORDER BY f.url)"),
            "Good https://d.example/ D\ttab; - https://f.example/ F");
  EXPECT_EQ(store_test::scalar(db, "SELECT count(*) FROM folders"), 1);
}

TEST_F(Library, AFailedImportKeepsWhatCameBeforeTheFailure) {
  // Aborts only the insert of boom.example, so the import fails with a SQL error partway.
  store_test::exec(db, "CREATE TRIGGER boom BEFORE INSERT ON feeds WHEN NEW.url = 'https://boom.example/' "
                       "BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  auto r = opml::import(db, parsed(doc("<outline text=\"F\"><outline text=\"c\" xmlUrl=\"https://c.example/\"/></outline>"
                                       "<outline text=\"a\" xmlUrl=\"https://a.example/\"/>"
                                       "<outline text=\"b\" xmlUrl=\"https://boom.example/\"/>")),
                        kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Sql);
  EXPECT_NE(r.error().message().find("boom"), std::string::npos) << r.error().message();
  // Loose feeds come first, so a.example is stored, boom fails, and c.example in folder F is never
  // reached.
  EXPECT_EQ(store_test::scalar(db, "SELECT COUNT(*) FROM feeds WHERE url = 'https://a.example/'"), 1);
  EXPECT_EQ(count("feeds"), 1);
  EXPECT_EQ(count("folders"), 1);  // created before the feeds, and kept
}

TEST_F(Library, ALargeImportNumbersSlugsAndPositionsAcrossItsTransactions) {
  // Enough feeds for several transactions, all titled after one host, some already there.
  auto news = folder("News");
  // The slugs host-example and host-example-3 are taken before the import, leaving host-example-2
  // as the first free one.
  add("https://host.example/old", "host.example", news.id);
  add("https://host.example/old2", "Host Example 3");
  std::string body = "<outline text=\"News\">";
  for (int i = 0; i < 700; ++i) body += "<outline xmlUrl=\"https://host.example/" + std::to_string(i) + "\"/>";
  // This repeated address inside the folder is the only skipped entry.
  body += "<outline xmlUrl=\"https://host.example/0\"/></outline>";
  for (int i = 700; i < 1000; ++i) body += "<outline xmlUrl=\"https://host.example/" + std::to_string(i) + "\"/>";
  auto report = import(doc(body), db);
  EXPECT_EQ(report.added, 1000u);
  EXPECT_EQ(report.skipped, 1u);
  // Loose feeds come first in the work list, then the folder's: one by one, the free slugs
  // would be host-example-2, -4, -5, ... (-3 is taken) in that order.
  auto slug_of = [&](int i) {
    return store_test::text(db, "SELECT slug || '@' || position FROM feeds WHERE url = 'https://host.example/" +
                                    std::to_string(i) + "'");
  };
  // A loose feed takes the nth free slug and position n. So 700 is first with -2 and 701 second
  // with -4, after -3 is skipped. 999 is the 300th, so 300 + 2 = -302.
  EXPECT_EQ(slug_of(700), "host-example-2@1");
  EXPECT_EQ(slug_of(701), "host-example-4@2");
  EXPECT_EQ(slug_of(999), "host-example-302@300");
  // Folder feeds follow the 300 loose ones, so 0 gets -303. 699, the 700th in News, gets -1002,
  // and positions within News run from 1 to 700.
  EXPECT_EQ(slug_of(0), "host-example-303@1");
  EXPECT_EQ(slug_of(699), "host-example-1002@700");
  // The 1000 new feeds plus the 2 existing ones all have distinct slugs.
  EXPECT_EQ(store_test::scalar(db, "SELECT COUNT(DISTINCT slug) FROM feeds"), 1002);
}

TEST_F(Library, AnImportedNameThatIsNotTheFeedsOwnSurvivesItsFetches) {
  // Alpha's title attribute wins over its text, so My Alpha becomes its stored custom title and
  // slug. C has no name, so its title and slug come from the host.
  auto report = import(doc("<outline text=\"Renamed\" title=\"My Alpha\" xmlUrl=\"https://a.example/feed\"/>"
                           "<outline text=\"Beta\" xmlUrl=\"https://b.example/feed\"/>"
                           "<outline xmlUrl=\"https://c.example/feed\"/>"
                           "<outline text=\"Delta\" xmlUrl=\"https://d.example/feed\"/>"),
                       db);
  ASSERT_EQ(report.added, 4u);
  // The reader renames one here after the import.
  auto delta = db.feed_id("delta");
  ASSERT_TRUE(delta);
  ASSERT_TRUE(db.set_custom_title(*delta, "Mine"));
  // Each feed fetched twice, as refreshes record it, under its own title.
  const std::vector<std::pair<std::string, std::string>> own = {
      {"https://a.example/feed", "Alpha"}, {"https://b.example/feed", "Beta"},
      {"https://c.example/feed", "Gamma"}, {"https://d.example/feed", "Delta"}};
  for (int round = 0; round < 2; ++round)
    for (const auto& [address, title] : own) {
      // Each recorded fetch carries only a title.
      const core::ParsedFeed parsed{.title = title};
      auto id = store_test::scalar(db, "SELECT id FROM feeds WHERE url = '" + address + "'");
      ASSERT_TRUE(db.record_fetch(model::FeedId{id}, model::FetchRecord{model::FetchRecord::Fetched{{}, parsed}},
                                  kNow, kNow));
    }
  auto sidebar = db.sidebar();
  ASSERT_TRUE(sidebar);
  std::vector<std::string> shown;
  for (const auto& f : sidebar->uncategorized) shown.push_back(f.title + " " + f.slug);
  // After the fetches, Beta's imported name matches the fetched title and its custom title is
  // cleared. My Alpha and the reader's Mine stay. Gamma shows the fetched title but keeps the slug
  // made from its host at import.
  EXPECT_EQ(shown, (std::vector<std::string>{"My Alpha my-alpha", "Beta beta", "Gamma c-example", "Mine mine"}));
  EXPECT_EQ(store_test::text(db, "SELECT group_concat(COALESCE(custom_title, '-'), ',') FROM "
                                 "(SELECT custom_title FROM feeds ORDER BY id)"),
            "My Alpha,-,-,Mine");
}

TEST_F(Library, ExportThenImportRoundTrips) {
  auto news = folder("News");
  auto empty = folder("Empty");
  (void)empty;
  auto tools = folder(" Spaced ");
  add("https://a.example/feed", "Alpha", news.id, "https://a.example/");
  auto b = add("https://b.example/feed", "Beta", news.id);
  ASSERT_TRUE(db.set_custom_title(b.id, "My & Beta"));
  add("https://c.example/feed", "Gamma", tools.id);
  add("https://d.example/feed", "Delta");
  std::string first = exported();

  // Into the same library: everything is skipped, and folders are found by name, except the
  // one whose name the reader trims.
  auto again = import(first, db);
  EXPECT_EQ(again.added, 0u);
  EXPECT_EQ(again.skipped, 4u);
  // Empty has no feeds and is not imported. " Spaced " is trimmed to Spaced, which matches no
  // stored name, so one folder is added to the three.
  EXPECT_EQ(count("folders"), 4);

  // Into an empty library: the same folders with feeds and the same feeds in the same order,
  // each feed titled with the title it showed.
  TempDir other_dir;
  db::Db other = store_test::open_library(other_dir);
  auto fresh = import(first, other);
  EXPECT_EQ(fresh.added, 4u);
  auto sidebar = other.sidebar();
  ASSERT_TRUE(sidebar);
  // The folders kept are those that received feeds, in export order.
  ASSERT_EQ(sidebar->folders.size(), 2u);  // the empty folder is not recreated
  EXPECT_EQ(sidebar->folders[0].folder.name, "News");
  EXPECT_EQ(sidebar->folders[1].folder.name, "Spaced");
  ASSERT_EQ(sidebar->folders[0].feeds.size(), 2u);
  EXPECT_EQ(sidebar->folders[0].feeds[1].title, "My & Beta");
  // Each name may be a reader's rename: it is kept as the reader's own until a fetch tells.
  EXPECT_EQ(store_test::scalar(other, "SELECT COUNT(*) FROM feeds WHERE custom_title = title"), 4);
  EXPECT_EQ(sidebar->folders[0].feeds[0].site_url, U("https://a.example/"));

  // Re-exporting the new library must give the first export, minus the empty folder and with the
  // trimmed folder name.
  std::string second = opml::render(*sidebar);
  std::string expected = first;
  auto erase = [&](const std::string& s) { expected.erase(expected.find(s), s.size()); };
  erase("<outline text=\"Empty\" title=\"Empty\"/>");
  const std::string spaced = "text=\" Spaced \" title=\" Spaced \"";
  expected.replace(expected.find(spaced), spaced.size(), "text=\"Spaced\" title=\"Spaced\"");
  EXPECT_EQ(second, expected);
}

}  // namespace
