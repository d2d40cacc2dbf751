// The document as libxml2 gets it: UTF-8 checked and repaired, controls dropped, bare
// ampersands escaped. The block-at-a-time scans against known answers and against the
// byte-at-a-time references, wherever the interesting bytes fall in a block.
#include "core/parse/prepare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "core/parse/text.h"
#include "core/prepare_reference.h"

namespace {

namespace xml = core::parse::xml;
namespace text = core::parse::text;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const std::string kFFFD = "\xEF\xBF\xBD";

std::string prepared(std::string_view in) { return xml::prepare(in).value_or(std::string(in)); }

TEST(Prepare, TrickyInputsGiveKnownAnswers) {
  struct Case {
    std::string head;  // stays first (a declaration must)
    std::string body;
    std::string want;  // of body; "=" for unchanged
  };
  const std::string long_name(300, 'n');
  for (const Case& c : {
           // Ampersands: bare, at the end, and every near miss of a reference.
           Case{"", "Fish & chips &", "Fish &amp; chips &amp;"},
           Case{"", "&amp; &lt; &#10; &#xA; &a-b; &_x:y.z; &\xC3\xA9t\xC3\xA9;", "="},
           Case{"", "&#; &#x; &#X41; &#xG; &#12a; &a b; &1a; &-a; &;", "&amp;#; &amp;#x; &amp;#X41; &amp;#xG; &amp;#12a; "
                                                                  "&amp;a b; &amp;1a; &amp;-a; &amp;;"},
           Case{"", "&&amp;&&", "&amp;&amp;&amp;&amp;"},
           Case{"", "&" + long_name + ";", "="},
           Case{"", "&" + long_name, "&amp;" + long_name},
           Case{"", "&#" + std::string(100, '9'), "&amp;#" + std::string(100, '9')},
           // CDATA sections keep what they hold, unterminated ones to the end.
           Case{"", "<![CDATA[a & b]]> & <![CDATA[&]]>&", "<![CDATA[a & b]]> &amp; <![CDATA[&]]>&amp;"},
           Case{"", "x & <![CDATA[a & b", "x &amp; <![CDATA[a & b"},
           Case{"", "]]> & <![CDATA[]]>&", "]]> &amp; <![CDATA[]]>&amp;"},
           Case{"", "<![CDATA[<![CDATA[&]]>&]]>", "<![CDATA[<![CDATA[&]]>&amp;]]>"},
           Case{"", "&<![CDATA[&", "&amp;<![CDATA[&"},
           Case{"", "<![CDATA &", "<![CDATA &amp;"},
           Case{"", "<![CDATA[&]]&]>&]]>&", "<![CDATA[&]]&]>&]]>&amp;"},
           // Controls go before ampersands are looked at, and keep their neighbours whole.
           Case{"", "a\x01" "b\x1F\x7F\t\n\r", "ab\x7F\t\n\r"},
           Case{"", std::string("a\0b", 3), "ab"},
           Case{"", "&amp\x02; x", "&amp; x"},
           Case{"", "<![CDA\x02TA[&]]>&", "<![CDATA[&]]>&amp;"},
           Case{"", "\xC3\xA9\x01\xE6\x97\xA5\x0B\xF0\x9F\x99\x82", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x99\x82"},
           // A control inside a sequence: not UTF-8, so windows-1252.
           Case{"", "\xC3\x01\xA9", "\xC3\x83\xC2\xA9"},
           // Well-formed at every boundary.
           Case{kDecl, "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", "="},
           // Malformed under a UTF-8 declaration: each stray byte becomes U+FFFD.
           Case{kDecl, "a\xC0\xAF" "b", "a" + kFFFD + kFFFD + "b"},                    // overlong
           Case{kDecl, "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},                          // overlong
           Case{kDecl, "\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},              // overlong
           Case{kDecl, "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},                          // surrogate
           Case{kDecl, "\xF4\x90\x80\x80 \xF5\x80", kFFFD + kFFFD + kFFFD + kFFFD + " " + kFFFD + kFFFD},  // > U+10FFFF
           Case{kDecl, "\x80\xBF\xFE\xFF", kFFFD + kFFFD + kFFFD + kFFFD},             // no lead
           Case{kDecl, "\xC3\xA9\xE2\x82", "\xC3\xA9" + kFFFD + kFFFD},               // truncated at the end
           Case{kDecl, "\xE2\x82 &", kFFFD + kFFFD + " &amp;"},
           // The same without a declaration: windows-1252.
           Case{"", "a\xC0\xAF" "b", "a\xC3\x80\xC2\xAF" "b"},
           Case{"", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
           Case{"", "caf\xC3", "caf\xC3\x83"},
           Case{"", "\x93&\x94", "\xE2\x80\x9C&amp;\xE2\x80\x9D"},
       }) {
    // Each case at every offset in a block, and across blocks.
    for (std::size_t pad : {0, 1, 7, 15, 16, 17, 31, 40}) {
      const std::string lead = c.head + std::string(pad, 'x');
      const std::string want = c.want == "=" ? c.body : c.want;
      EXPECT_EQ(prepared(lead + c.body), lead + want) << "pad " << pad << ": " << c.body;
    }
  }
}

TEST(Prepare, NothingWhenNothingChanges) {
  EXPECT_FALSE(xml::prepare(kDecl + "<rss><channel><title>T&amp;C \xE2\x80\x94 ok</title></channel></rss>"));
  EXPECT_FALSE(xml::strip_controls("tab\tline\ncr\r"));
  EXPECT_FALSE(xml::escape_bare_ampersands("<![CDATA[&]]>&lt;"));
}

// Bytes at the edges of what UTF-8 allows, each sequence of up to four of them placed to
// cross a block boundary.
TEST(Prepare, Utf8ChecksMatchTheReference) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  std::string s(18, 'a');
  auto agree = [&s](std::size_t len) {
    const std::string_view v(s.data(), len);
    return text::valid_utf8(v) == reference::valid_utf8(v);
  };
  for (unsigned char a : edges) {
    s[14] = static_cast<char>(a);
    ASSERT_TRUE(agree(15)) << testing::PrintToString(s.substr(0, 15));
    for (unsigned char b : edges) {
      s[15] = static_cast<char>(b);
      ASSERT_TRUE(agree(16)) << testing::PrintToString(s.substr(0, 16));
      for (unsigned char c : edges) {
        s[16] = static_cast<char>(c);
        ASSERT_TRUE(agree(17)) << testing::PrintToString(s.substr(0, 17));
        for (unsigned char d : edges) {
          s[17] = static_cast<char>(d);
          ASSERT_TRUE(agree(18)) << testing::PrintToString(s);
        }
      }
    }
  }
}

// Documents pieced together from the fragments the scans care about.
TEST(Prepare, ScansMatchTheReference) {
  const std::string_view pieces[] = {
      "&",      "&amp;",  "&#",   "&#x",  "&#x1F;", "&#12;", ";",       "x",     "ab",  "<![CDATA[",
      "]]>",    "]",      "<",    "<!",   "\x01",   "\x1F",  "\t",      "\n",    " ",   std::string_view("\0", 1),
      "\xC3\xA9", "\xD0\xBD\xD0\xBE", "\xE6\x97\xA5", "\xF0\x9F\x99\x82", "\xC3", "\xE6\x97", "\x80", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xFF", "0123456789abcdef"};
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string doc = round % 3 == 0 ? kDecl : "";
    for (std::size_t n = next() % 40; n > 0; --n) doc += pieces[next() % std::size(pieces)];
    ASSERT_EQ(text::valid_utf8(doc), reference::valid_utf8(doc)) << testing::PrintToString(doc);
    ASSERT_EQ(xml::strip_controls(doc), reference::strip_controls(doc)) << testing::PrintToString(doc);
    ASSERT_EQ(xml::escape_bare_ampersands(doc), reference::escape_bare_ampersands(doc)) << testing::PrintToString(doc);
    ASSERT_EQ(xml::prepare(doc), reference::prepare(doc)) << testing::PrintToString(doc);
  }
}

}  // namespace
