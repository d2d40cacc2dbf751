// The tree the XML readers read: documents whose entities, attributes, namespaces or broken
// tags take it off the plain path, with what a reader takes from each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_fixture.h"

namespace {

using parse_fixture::read;

// An absent field prints as "none", while a present empty one prints as nothing, so expectations
// tell the two apart.
std::string text_of(const std::optional<std::string>& s) { return s ? *s : "none"; }

// What a reader took from an entry, in one line.
std::string fields(const core::parse::Entry& e) {
  // The fields always come in the same order. An entry with only content "n" gives "title=none
  // content=n summary=none".
  std::string out = "title=" + text_of(e.title) + " content=" + text_of(e.content) + " summary=" + text_of(e.summary);
  // Links follow in the entry's order. A link without rel adds only " link=" and its href.
  for (const core::parse::Link& l : e.links) out += " link=" + l.href + (l.rel ? " rel=" + *l.rel : "");
  return out;
}

// Only an opening tag; each case closes it with "</feed>".
const std::string kAtom = R"(<feed xmlns="http://www.w3.org/2005/Atom">)";
// The wrapping div that xhtml-typed content needs, opened but not closed.
const std::string kXhtml = R"(<div xmlns="http://www.w3.org/1999/xhtml">)";

TEST(ParseXml, TrickyDocuments) {
  // what labels the failure trace. entries holds one fields() line per entry, in document order.
  struct Case {
    const char* what;
    std::string doc;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"declared entities expand with their markup, in every mode",
       R"(<!DOCTYPE feed [<!ENTITY e "E<b class='c'>bold &f;</b>"><!ENTITY f "F&amp;">]>)" + kAtom +
           "<entry><id>1</id><title>&e; &e;</title><content type=\"xhtml\">" + kXhtml +
           "&e;&lt;</div></content><summary type=\"html\">&e;</summary></entry></feed>",
       {R"(title=Ebold F& Ebold F& content=E<b class="c">bold F&amp;</b>&lt; summary=E<b class="c">bold F&</b>)"}},
      // The undeclared &nbsp; makes the document not well-formed: it is read as HTML's.
      {"attribute values: character references kept, entity references and DTD defaults not",
       R"(<!DOCTYPE feed [<!ENTITY e "E"><!ATTLIST link rel CDATA "dflt">]>)" + kAtom +
           R"(<entry><id>1</id><link href="/a?x=1&amp;y=&#50;&#10;z"/><link href="/b&e;c"/><link href="/n&nbsp;m"/>)"
           R"(<content type="xhtml">)" +
           kXhtml + R"(<a href="q&amp;&quot;" title="t&lt;">x</a></div></content></entry></feed>)",
       {R"(title=none content=<a href="q&amp;&quot;" title="t&lt;">x</a> summary=none)"
        " link=https://example.com/a?x=1&y=2z link=https://example.com/bc link=https://example.com/n%C2%A0m"}},
      {"the one wrapping div goes, beside blanks, comments and references; not beside text or a second div",
       kAtom + "<entry><id>1</id><content type=\"xhtml\">  <!-- c -->" + kXhtml +
           "<p>one</p></div> <?pi x?></content><summary type=\"xhtml\">lead" + kXhtml +
           "two</div></summary></entry><entry><id>2</id><content type=\"xhtml\">" + kXhtml + "a</div>" + kXhtml +
           "b</div></content></entry></feed>",
       {"title=none content=<p>one</p> summary=lead<div>two</div>",
        "title=none content=<div>a</div><div>b</div> summary=none"}},
      {"an HTML named character beside the div is no text",
       R"(<!DOCTYPE feed SYSTEM "x.dtd">)" + kAtom + "<entry><id>1</id><content type=\"xhtml\">&nbsp;" + kXhtml +
           "n</div></content></entry></feed>",
       {"title=none content=n summary=none"}},
      {"names: local names serialised, undeclared prefixes kept, namespaced attributes dropped, void elements",
       kAtom + "<entry><id>1</id><content type=\"xhtml\">" + kXhtml +
           R"(<x:p xmlns:x="http://www.w3.org/1999/xhtml" x:k="1">q</x:p><u:p>u</u:p>)"
           R"(<p u:a="1" xml:lang="en" b="2">v<br>w</br><img src="i.png"/></p></div></content></entry></feed>)",
       {R"(title=none content=<p>q</p><u:p>u</u:p><p u:a="1" b="2">v<br>w<img src="i.png"></p> summary=none)"}},
      {"escaped and unescaped HTML, CDATA and comments in RSS",
       R"(<rss><channel><item><title>t</title><description>&lt;p&gt;esc&lt;/p&gt;<p>raw <b a="1&amp;2">b</b><br/></p>)"
       "<![CDATA[<i>c</i>]]><!-- gone --></description></item></channel></rss>",
       {R"(title=t content=none summary=<p>esc</p><p>raw <b a="1&amp;2">b</b><br></p><i>c</i>)"}},
      // The parser gives up on the broken tag and reads what follows into its parent.
      {"a start tag without its end",
       R"(<rss><channel><title>a</title><ite<ti x:y="2"tle>a</title><item><title>b</item></channl></rss>)",
       {"title=b content=none summary=none"}},
      // The namespace declared in the broken tag is not the one of what follows it.
      {"a start tag broken inside a namespace declaration",
       kAtom + R"(<title type/>="xhtml"><div xmlns="http://www.w3.org/1 &amp; <b>x</title>)"
               "<entry><id>3</id><content type=\"xhtml\">" +
           kXhtml + "a</div></content></entry></feed>",
       {"title=none content=a summary=none"}},
  };
  for (const Case& c : cases) {
    // Attaches c.what to any failure inside this iteration.
    SCOPED_TRACE(c.what);
    const core::parse::Document doc = read(c.doc);
    std::vector<std::string> got;
    for (const core::parse::Entry& e : doc.entries) got.push_back(fields(e));
    // Whole vectors are compared, so a missing, extra or reordered entry fails as well as a wrong
    // field.
    EXPECT_EQ(got, c.entries);
  }
}

}  // namespace
