#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/feed.h"
#include "core/sanitize.h"

namespace {

using core::SanitizedHtml;

std::optional<std::string> excerpt(std::string html, std::size_t max = 280) {
  return SanitizedHtml::from_stored(std::move(html)).excerpt(max);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `count` words of nine letters after a first word of `first` letters, joined by spaces.
std::string words(std::size_t first, std::size_t count) {
  std::string out(first, 'w');
  for (std::size_t i = 0; i < count; ++i) out += " abcdefghi";
  return out;
}

TEST(Excerpt, ExactlyTheLimitIsKept) {
  const std::string text = words(10, 27);
  ASSERT_EQ(text.size(), 280u);
  EXPECT_EQ(excerpt("<p>" + text + "</p>"), text);
}

TEST(Excerpt, OneOverIsCutAtAWordBoundary) {
  const std::string text = words(11, 27);  // 281 characters
  // 11 + 26 * 10 = 271 characters of whole words fit in 279; the next would need 281.
  EXPECT_EQ(excerpt(text), words(11, 26) + "\u2026");
}

TEST(Excerpt, FirstWordTooLongIsCutInside) {
  EXPECT_EQ(excerpt(std::string(300, 'x') + " tail"), std::string(279, 'x') + "\u2026");
}

TEST(Excerpt, CountsScalarValuesNotBytes) {
  EXPECT_EQ(excerpt(repeat("\u00e9", 280)), repeat("\u00e9", 280));
  EXPECT_EQ(excerpt(repeat("\U0001F600", 280)), repeat("\U0001F600", 280));
  EXPECT_EQ(excerpt(repeat("\u00e9", 281)), repeat("\u00e9", 279) + "\u2026");
}

TEST(Excerpt, MarkupSeparatesWordsAndWhitespaceCollapses) {
  EXPECT_EQ(excerpt("<p>foo<b>bar</b>baz</p><p>one</p><p>two</p>"), "foo bar baz one two");
  EXPECT_EQ(excerpt("  a \n\t b&nbsp;c\u3000d  "), "a b c d");
  EXPECT_EQ(excerpt("<p>fish &amp; chips &lt;3</p>"), "fish & chips <3");
}

TEST(Excerpt, StopsAtTheFirstWordThatDoesNotFit) {
  EXPECT_EQ(excerpt("hello world", 8), "hello\u2026");
  // The later, shorter "c" is not tried.
  EXPECT_EQ(excerpt("aaaa bbbbbbbbbb c", 10), "aaaa\u2026");
  EXPECT_EQ(excerpt("ab", 1), "\u2026");
  EXPECT_EQ(excerpt("ab", 0), "\u2026");
}

TEST(Excerpt, NothingWithoutText) {
  EXPECT_EQ(excerpt(""), std::nullopt);
  EXPECT_EQ(excerpt("<p> \n </p><img src=\"https://img.example/a.png\" alt=\"alt\">"),
            std::nullopt);
}

TEST(Excerpt, OfCleanedHtmlSkipsDroppedContent) {
  const auto base = *url::Url::parse("https://blog.example/");
  EXPECT_EQ(SanitizedHtml::clean("<p>Hi</p><script>var x</script><style>p{}</style>", base)
                .excerpt(280),
            "Hi");
}

TEST(Excerpt, ReadingWithoutAParserAgreesWithOne) {
  // Markup the cleaner writes is read without a parser; anything else must not be read
  // differently from how a parser builds it (an ignored end tag joins the text around it,
  // text in a table moves in front of it).
  EXPECT_EQ(excerpt("a</span>b"), "ab");
  EXPECT_EQ(excerpt("<table>a<tr><td>b</td></tr></table>c"), "a b c");
  for (const char* html :
       {"<p>a<b>b</b></p><ul><li>c</li></ul><img src=\"https://x.example/\" alt=\"d e\">f",
        "<p>a<div>b</div></p>", "<b>a<i>b</b>c</i>", "<h1>a<h2>b</h2></h1>", "<li>a<li>b",
        "a<br/>b", "<p title='x'>a</p>b", "<p title=\"x>y\">a</p>b", "x&amp;y&nbsp;z&#13;w",
        "<a href=\"x\"><a>b</a></a>", "<table> <tbody><tr> <td>a</td></tr></tbody></table>",
        "<P>a</P>b", "<p>a", "\x01" "a\x0B" "b"})
    EXPECT_EQ(excerpt(html), core::sanitize::excerpt_by_parse(html, 280)) << html;
}

TEST(Excerpt, GatheredWhileCleaningAgreesWithReadingTheResult) {
  // The excerpt taken while cleaning must be the one read back from the cleaned HTML: with
  // text running past the limit in one long run, across tags, after white space, in a pre,
  // from references, and where cleaning falls back to the parser.
  const auto base = *url::Url::parse("https://blog.example/");
  const std::string long_run = words(3, 60);
  const std::string many_tags = repeat("<b>ab</b> <i>c</i>&nbsp;", 120);
  const std::string spaces_first = repeat(" \n\t", 400) + "<p>" + words(20, 40) + "</p>";
  const std::string long_word = "<p>" + std::string(600, 'x') + " y</p>";
  for (const std::string& html :
       {long_run, many_tags, spaces_first, long_word, std::string("<pre>\nline one\n\nline two</pre>"),
        std::string("<p>caf&eacute; &#x1F600;&#8212;x&amp;y &lt;tag&gt;</p>"), std::string("plain text > more"),
        std::string("<p>a<script>var x = '</p>'</script>b<style>p{}</style>c</p>"),
        std::string("<ul><li>one<li>two</ul><p>three<div>four</div>"),
        std::string("<table><tr><td>cell</td></tr></table>after"), std::string("<b>a<i>b</b>c</i>"),
        std::string("<p>ctrl\x01char</p>"), std::string("<p>\xED\xA0\x80 broken</p>"), std::string("<img alt=x>"),
        std::string("<p>" + repeat("\xE6\x97\xA5\xE6\x9C\xAC ", 200) + "</p>"), std::string()}) {
    const std::string cleaned = core::sanitize::clean(html, base);
    for (std::size_t max : {std::size_t{1}, std::size_t{7}, std::size_t{280}}) {
      const core::sanitize::Cleaned both = core::sanitize::clean_with_excerpt(html, base, max);
      EXPECT_EQ(both.html, cleaned) << html;
      EXPECT_EQ(both.excerpt, core::sanitize::excerpt(cleaned, max)) << html << " max " << max;
    }
  }
}

}  // namespace
