// Documents as publishing systems write them, parsed and stored as a fetch stores them: what
// the reader is then shown of each article (title, date, address) and the slug it is reached by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/parse.h"
#include "core/time.h"
#include "db/db.h"
#include "library.h"

namespace {

using store_test::at;

// Both parse and subscribe receive this time. Every expected row for an article without a date of
// its own therefore shows it, as format_rfc3339 prints it.
const core::Instant kFetched{1'717'200'000, 0};  // 2024-06-01T00:00:00Z, the date of undated articles

// Runs a document through parse and subscribe the way a fetch does, then reads back what was
// stored for the feed held in `feed`. Each call of stored() subscribes anew and replaces `feed`,
// so rows() and feed_row() always describe the latest document. Where a test stores a second
// document, it gives that document an address of its own.
class Fetched : public store_test::Library {
 protected:
  // Subscribes to `doc` as read from `address` and gives each article in document order as
  // "title | date | address | slug".
  std::vector<std::string> stored(const std::string& doc,
                                  const std::string& address = "https://example.com/blog/feed.xml") {
    auto parsed = core::parse::parse(doc, store_test::address(address), kFetched);
    // A parse error counts as a non-fatal failure and yields no rows. The comparison that follows
    // then fails as well, and the rest of the test still runs.
    if (!parsed) {
      ADD_FAILURE() << parsed.error().message();
      return {};
    }
    // The new feed takes the address and the parsed channel title. subscribe also gets the parsed
    // document, the fetch time and a second time 1800 seconds later. must() stops the test on an
    // error, and the id of the first member of the result becomes `feed`.
    feed = store_test::must(db.subscribe(model::NewFeed{{}, store_test::address(address), parsed->title, {}}, {},
                                         *parsed, kFetched, at(kFetched.secs + 1800)))
               .first.id;
    return rows();
  }

  // Formats every article of `feed` as "title | date | url | slug". A NULL title or url prints as
  // the word NULL, which is how an article whose title parses to nothing shows up. The date is the
  // stored integer, converted by db::from_ts and printed as RFC 3339.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      // Articles are stored last first, so that those of one time list in document order.
      auto st = c.prepare("SELECT title, published_at, url, slug FROM items WHERE feed_id = ? ORDER BY id DESC");
      if (!st) return core::unexpected(st.error());
      st->bind(1, feed);
      for (;;) {
        // Each step gives an error, a row (true) or the end of the rows (false).
        auto row = st->step();
        if (!row) return core::unexpected(row.error());
        if (!*row) return {};
        // Columns 0 to 3 follow the order of the SELECT: title, published_at, url, slug.
        out.push_back(st->column_opt_text(0).value_or("NULL") + " | " +
                      core::format_rfc3339(db::from_ts(st->column_int64(1))) + " | " +
                      st->column_opt_text(2).value_or("NULL") + " | " + st->column_text(3));
      }
    });
    // This is EXPECT rather than ASSERT, so the rows read before an error are still returned and
    // compared.
    EXPECT_TRUE(r) << r.error();
    return out;
  }

  // SQLite joins the channel title and slug of the current feed. feed.value is the raw integer id.
  std::string feed_row() { return text("SELECT title || ' | ' || slug FROM feeds WHERE id = " + std::to_string(feed.value)); }

  model::FeedId feed;
};

// Builds an RSS 2.0 document that declares the dc and dcterms namespaces and has a fixed channel
// link. `items` and the title are pasted in unescaped, so callers write exactly the escaping they
// mean to test. `attrs` lands inside the rss start tag, which is how the xml:base test sets a base
// for the whole document.
std::string rss(const std::string& channel_title, const std::string& items, const std::string& attrs = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:dcterms=\"http://purl.org/dc/terms/\"" + attrs + "><channel><title>" + channel_title +
         "</title><link>https://example.com/blog/</link>" + items + "</channel></rss>";
}

// Builds an RSS 1.0 (RDF) document. The items follow the channel element as its siblings, and
// neither the channel nor this wrapper gives a date.
std::string rdf(const std::string& channel_title, const std::string& items) {
  return "<?xml version=\"1.0\"?><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns=\"http://purl.org/rss/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:dcterms=\"http://purl.org/dc/terms/\"><channel rdf:about=\"https://example.com/\"><title>" +
         channel_title + "</title><link>https://example.com/</link></channel>" + items + "</rdf:RDF>";
}

using Rows = std::vector<std::string>;

// Entities are decoded until text remains, so "It&amp;#8217;s" gives a right single quote. Tags
// are removed without leaving a space ("Café" + "menu" gives "Cafémenu"). A title that is only an
// image becomes NULL with the slug "article". Slugs drop accents and collapse every run of other
// characters to one hyphen, e.g. "1 < 2 && a<b, AT&T &c" gives "1-2-a-b-at-t-c".
TEST_F(Fetched, TitlesShowAsTextWhereTheyWereEscapedTwiceOrWrittenAsHtml) {
  // As CMS exports write them: escaped twice, HTML in CDATA or escaped, and titles that only
  // name a tag or compare, which keep every character.
  EXPECT_EQ(stored(rss("it&amp;apos;s correct",
                       "<item><title>It&amp;#8217;s Tom &amp;amp; Jerry</title><link>/p/1</link></item>"
                       "<item><title><![CDATA[<em>Em</em> &amp; more]]></title><link>/p/2</link></item>"
                       "<item><title>&lt;b&gt;Bold&lt;/b&gt; news</title><link>/p/3</link></item>"
                       "<item><title>&lt;span class=\"x\"&gt;Caf&amp;eacute;&lt;/SPAN&gt;&lt;br /&gt;menu</title><link>/p/4</link></item>"
                       "<item><title>Using the &lt;canvas&gt; element</title><link>/p/5</link></item>"
                       "<item><title>1 &lt; 2 &amp;&amp; a&lt;b, AT&amp;T &amp;c</title><link>/p/6</link></item>"
                       "<item><title><![CDATA[<img src=\"x.png\"></img>]]></title><link>/p/7</link></item>")),
            (Rows{"It\u2019s Tom & Jerry | 2024-06-01T00:00:00Z | https://example.com/p/1 | it-s-tom-jerry",
                  "Em & more | 2024-06-01T00:00:00Z | https://example.com/p/2 | em-more",
                  "Bold news | 2024-06-01T00:00:00Z | https://example.com/p/3 | bold-news",
                  "Caf\u00e9menu | 2024-06-01T00:00:00Z | https://example.com/p/4 | cafemenu",
                  "Using the <canvas> element | 2024-06-01T00:00:00Z | https://example.com/p/5 | using-the-canvas-element",
                  "1 < 2 && a<b, AT&T &c | 2024-06-01T00:00:00Z | https://example.com/p/6 | 1-2-a-b-at-t-c",
                  "NULL | 2024-06-01T00:00:00Z | https://example.com/p/7 | article"}));
  // The channel title is decoded the same way, and the feed's slug is made from the decoded text.
  EXPECT_EQ(feed_row(), "it's correct | it-s-correct");

  // An RSS 1.0 document is decoded alike. In "Italic — "q"" the dash and the quotes drop out of
  // the slug, leaving "italic-q".
  EXPECT_EQ(stored(rdf("Caf&amp;eacute; &amp;amp; bar",
                       "<item rdf:about=\"https://example.com/1\"><title>Fish &amp;amp; chips</title><link>https://example.com/1</link></item>"
                       "<item rdf:about=\"https://example.com/2\"><title>&lt;i&gt;Italic&lt;/i&gt; &amp;#x2014; &amp;quot;q&amp;quot;</title>"
                       "<link>https://example.com/2</link></item>"),
                   "https://example.com/rdf"),
            (Rows{"Fish & chips | 2024-06-01T00:00:00Z | https://example.com/1 | fish-chips",
                  "Italic \u2014 \"q\" | 2024-06-01T00:00:00Z | https://example.com/2 | italic-q"}));
  // Twice-escaped "&amp;eacute;" and "&amp;amp;" in the channel title end as "é" and "&". The slug
  // then reads "cafe-bar".
  EXPECT_EQ(feed_row(), "Caf\u00e9 & bar | cafe-bar");
}

TEST_F(Fetched, ArticlesStoredBeforeKeepTheirRowsAndTitles) {
  // An article without id or link is known by a hash of its title as the document gives it,
  // so the one an earlier version stored is found again and keeps its title and slug.
  const std::string doc = rss("Feed", "<item><title>It&amp;#8217;s new</title><description>x</description></item>"
                                      "<item><title>It&amp;#8217;s old</title><link>https://example.com/old</link></item>");
  const std::string guid = core::parse::stable_id({}, "It&#8217;s new", "https://example.com/blog/feed.xml");
  // The feed is made directly, not through stored(), so `feed` is set by hand for rows().
  feed = add_feed("Feed").id;
  store(feed, store_test::document({store_test::article(guid, "It&#8217;s new", 100),
                                       store_test::article("https://example.com/old", "It&#8217;s old", 100)}));
  auto parsed = core::parse::parse(doc, store_test::address("https://example.com/blog/feed.xml"), kFetched);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->items.size(), 2u);
  EXPECT_EQ(parsed->items[0].guid, guid);
  EXPECT_EQ(parsed->items[0].title, "It\u2019s new");
  // Storing the parsed document again gives 0 from store for this document, whose two articles are
  // both already stored.
  EXPECT_EQ(store(feed, *parsed), 0u);
  // The first stored titles, their entity-derived slugs ("it-8217-s-new"), the times and the NULL
  // urls all remain. This holds even though the document now gives the old article a link.
  EXPECT_EQ(rows(), (Rows{"It&#8217;s new | 1970-01-01T00:01:40Z | NULL | it-8217-s-new",
                          "It&#8217;s old | 1970-01-01T00:01:40Z | NULL | it-8217-s-old"}));
}

// Inside a tag, a quoted attribute value is read whole, so a ">" or "<br />" between quotes does
// not end the tag. An attribute quote that never closes takes in the rest of the title, leaving
// NULL and the slug "article".
TEST_F(Fetched, HtmlTitlesReadQuotedAttributesWhole) {
  EXPECT_EQ(stored("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>F</title>"
                   "<entry><id>1</id><link href=\"/a\"/><title type=\"html\">&lt;img alt=\"cat&lt;br /&gt;dog\"&gt;Pets</title></entry>"
                   "<entry><id>2</id><link href=\"/b\"/><title type=\"html\">&lt;a title='1 &gt; 0' href=\"/x\"&gt;Odds&lt;/a&gt; on</title></entry>"
                   "<entry><id>3</id><link href=\"/c\"/><title type=\"html\">&lt;img alt=\"never closed&gt; Lost</title></entry>"
                   "</feed>"),
            (Rows{"Pets | 2024-06-01T00:00:00Z | https://example.com/a | pets",
                  "Odds on | 2024-06-01T00:00:00Z | https://example.com/b | odds-on",
                  "NULL | 2024-06-01T00:00:00Z | https://example.com/c | article"}));
  // The same holds for HTML in CDATA in RSS: the ">" in the quoted href does not end the tag. A
  // second address keeps this document in a feed of its own.
  EXPECT_EQ(stored(rss("F", "<item><title><![CDATA[<a href=\"/q?a>b\">Quoted</a> end]]></title><link>/q</link></item>"),
                   "https://example.com/other.xml"),
            Rows{"Quoted end | 2024-06-01T00:00:00Z | https://example.com/q | quoted-end"});
}

// The cases show this order: pubDate or dc:date first, then dcterms:issued ahead of created and
// modified. An unreadable value falls through to the next date. An offset is converted to UTC, so
// 04:05:06+01:00 is stored as 03:05:06Z.
TEST_F(Fetched, DublinCoreTermsDateArticlesWithoutADateOfTheirOwn) {
  const std::string items =
      "<item><title>issued</title><link>/1</link><dcterms:issued>2023-01-02T03:04:05Z</dcterms:issued></item>"
      "<item><title>created</title><link>/2</link><dcterms:created>2023-02-03T04:05:06+01:00</dcterms:created></item>"
      "<item><title>modified</title><link>/3</link><dcterms:modified>2023-03-04T05:06:07Z</dcterms:modified></item>"
      "<item><title>issued over created and modified</title><link>/4</link><dcterms:modified>2023-04-06T00:00:00Z</dcterms:modified>"
      "<dcterms:created>2023-04-04T00:00:00Z</dcterms:created><dcterms:issued>2023-04-05T00:00:00Z</dcterms:issued></item>"
      "<item><title>dc date first</title><link>/5</link><dcterms:issued>2023-05-01T00:00:00Z</dcterms:issued>"
      "<dc:date>2023-05-02T00:00:00Z</dc:date></item>"
      "<item><title>unreadable issued</title><link>/6</link><dcterms:issued>soon</dcterms:issued>"
      "<dcterms:created>2023-06-01T00:00:00Z</dcterms:created></item>";
  const Rows dated{"issued | 2023-01-02T03:04:05Z | https://example.com/1 | issued",
                   "created | 2023-02-03T03:05:06Z | https://example.com/2 | created",
                   "modified | 2023-03-04T05:06:07Z | https://example.com/3 | modified",
                   "issued over created and modified | 2023-04-05T00:00:00Z | https://example.com/4 | issued-over-created-and-modified",
                   "dc date first | 2023-05-02T00:00:00Z | https://example.com/5 | dc-date-first",
                   "unreadable issued | 2023-06-01T00:00:00Z | https://example.com/6 | unreadable-issued"};
  Rows with_pub_date = dated;
  // In RSS 2.0, the item's pubDate wins over its dcterms:issued, and the GMT date is stored as
  // given.
  with_pub_date.push_back("pubDate first | 2024-01-01T10:00:00Z | https://example.com/7 | pubdate-first");
  EXPECT_EQ(stored(rss("F", items + "<item><title>pubDate first</title><link>/7</link><pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate>"
                                    "<dcterms:issued>2023-07-01T00:00:00Z</dcterms:issued></item>")),
            with_pub_date);
  // RSS 1.0 has no date of its own: the same items read the same.
  EXPECT_EQ(stored(rdf("F", items), "https://example.com/rdf"), dated);
}

TEST_F(Fetched, ItemLinksResolveAgainstTheBaseInScope) {
  EXPECT_EQ(stored(rss("F",
                       "<item xml:base=\"http://example.org/dir/\"><title>item base</title><link>rel/page</link></item>"
                       "<item><title>own base</title><link xml:base=\"/other/\">page</link></item>"
                       "<item><title>no base</title><link>page</link></item>",
                       " xml:base=\"https://cdn.example/c/\"")),
            (Rows{"item base | 2024-06-01T00:00:00Z | http://example.org/dir/rel/page | item-base",
                  "own base | 2024-06-01T00:00:00Z | https://cdn.example/other/page | own-base",
                  "no base | 2024-06-01T00:00:00Z | https://cdn.example/c/page | no-base"}));
  EXPECT_EQ(stored(rdf("F", "<item rdf:about=\"a\" xml:base=\"http://example.org/dir/\"><title>item base</title><link>rel/page</link></item>"
                            "<item rdf:about=\"b\"><title>no base</title><link>rel/page</link></item>"),
                   "https://example.com/rdf/index.rdf"),
            (Rows{"item base | 2024-06-01T00:00:00Z | http://example.org/dir/rel/page | item-base",
                  "no base | 2024-06-01T00:00:00Z | https://example.com/rdf/rel/page | no-base"}));
}

// A title that starts a CDATA section without completing "<![CDATA[" becomes NULL. The second such
// article in the feed gets the slug "article-2", so slugs stay distinct within a feed.
TEST_F(Fetched, ACdataStartCutShortIsNoTitle) {
  EXPECT_EQ(stored(rss("F",
                       "<item><title><![CD</title><link>/1</link></item>"
                       "<item><title><![CDATA </title><link>/2</link></item>"
                       "<item><title>Kept</title><link>/3</link></item>")),
            (Rows{"NULL | 2024-06-01T00:00:00Z | https://example.com/1 | article",
                  "NULL | 2024-06-01T00:00:00Z | https://example.com/2 | article-2",
                  "Kept | 2024-06-01T00:00:00Z | https://example.com/3 | kept"}));
  // A document cut off there.
  EXPECT_EQ(stored("<rss><channel><title>F</title><item><link>/4</link><title><![CD", "https://example.com/cut.xml"),
            Rows{"NULL | 2024-06-01T00:00:00Z | https://example.com/4 | article"});
}

}  // namespace
