#include "core/url.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using url::Url;
using nlohmann::json;

// JSON strings in the shared data use lone UTF-16 surrogates, which a browser turns into
// U+FFFD before parsing; the JSON reader refuses them, so replace them in the text first.
std::string replace_lone_surrogates(const std::string& text) {
  const auto hex4 = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stol(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    const long u = hex4(i);
    if (u < 0) {  // any other escape: copy it whole
      out += c;
      out += text[++i];
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const long low = hex4(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\uFFFD";
    } else {
      out.append(text, i, 6);
    }
    i += 5;
  }
  return out;
}

json load(const std::string& name) {
  std::ifstream f(std::string(LARKSPINDLE_TESTDATA) + "/wpt-url/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(replace_lone_surrogates(ss.str()));
}

std::optional<Url> parse_case(const json& c) {
  const std::string input = c.at("input");
  if (c.at("base").is_null()) return Url::parse(input);
  return Url::parse(input, std::string_view(c.at("base").get_ref<const std::string&>()));
}

// ICU 72 implements UTS #46 for Unicode 15.0; the shared data follows a later version, in
// which these code points changed status: Georgian capitals and a few others became mapped,
// default-ignorable fillers and format characters became ignored, capital sharp s maps to
// "ß", some compatibility ideographs gained mappings.
struct Range {
  char32_t first, last;
};
constexpr Range kChangedAfterUnicode15[] = {
    {0x04C0, 0x04C0}, {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x115F, 0x1160},
    {0x17B4, 0x17B5}, {0x180E, 0x180E}, {0x1E9E, 0x1E9E}, {0x206A, 0x206F}, {0x2132, 0x2132},
    {0x2183, 0x2183}, {0x3164, 0x3164}, {0xFFA0, 0xFFA0}, {0x1D173, 0x1D17A}, {0x2F868, 0x2F868},
    {0x2F874, 0x2F874}, {0x2F91F, 0x2F91F}, {0x2F95F, 0x2F95F}, {0x2F9BF, 0x2F9BF},
};

bool idna_version_differs(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if (u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) return true;
    for (const Range& r : kChangedAfterUnicode15) {
      if (cp >= r.first && cp <= r.last) return true;
    }
  }
  return false;
}

constexpr const char* kIcuUnicode15 = "ICU 72 maps this code point as Unicode 15.0 does";

// toascii.json cases that ICU 72 cannot pass, by input.
const std::map<std::string, std::string> kToAsciiDifferences = {
    {"look\u180Eout.net", kIcuUnicode15}, {"look\u206Bout.net", kIcuUnicode15},
    {"\u04C0.com", kIcuUnicode15},        {"\U0002F868.com", kIcuUnicode15},
    {"\u2183.com", kIcuUnicode15},        {"\u1E9E.com", kIcuUnicode15},
    {"\u1E9E.foo.com", kIcuUnicode15},
};

// Runs one host case through the parser as "https://<input>/x", the way browsers test them.
// excused(input, passes) says whether the case is one of the known differences.
template <class Excused>
void check_host_case(const json& c, Excused&& excused) {
  const std::string input = c.at("input");
  SCOPED_TRACE("input <" + input + ">");
  const auto u = Url::parse("https://" + input + "/x");
  const bool expect_failure = c.at("output").is_null();
  const std::string output = expect_failure ? "" : c.at("output").get<std::string>();
  const bool ok = expect_failure ? !u : u && u->href() == "https://" + output + "/x";
  if (excused(input, ok)) {
    EXPECT_FALSE(ok) << "listed as a known difference but passes";
    return;
  }
  if (expect_failure) {
    EXPECT_FALSE(u) << "parsed as " << u->href();
    return;
  }
  if (!u) {
    ADD_FAILURE() << "did not parse";
    return;
  }
  EXPECT_EQ(u->host(), output);
  EXPECT_EQ(u->hostname(), output);
  EXPECT_EQ(u->pathname(), "/x");
  EXPECT_EQ(u->href(), "https://" + output + "/x");
}

// A parsed URL's serialisation must parse to itself.
void expect_stable(const Url& u) {
  const auto again = Url::parse(u.href());
  ASSERT_TRUE(again) << "href does not parse again: " << u.href();
  EXPECT_EQ(again->href(), u.href());
}

TEST(UrlConformance, UrlTestData) {
  int checked = 0;
  for (const json& c : load("urltestdata.json")) {
    if (!c.is_object()) continue;
    SCOPED_TRACE("input <" + c.at("input").get<std::string>() + "> base <" +
                 (c.at("base").is_null() ? std::string("null") : c.at("base").get<std::string>()) + ">");
    const auto u = parse_case(c);
    ++checked;
    if (c.value("failure", false)) {
      EXPECT_FALSE(u) << "parsed as " << u->href();
      continue;
    }
    if (!u) {
      ADD_FAILURE() << "did not parse";
      continue;
    }
    EXPECT_EQ(u->href(), c.at("href"));
    EXPECT_EQ(u->protocol(), c.at("protocol"));
    EXPECT_EQ(u->username(), c.at("username"));
    EXPECT_EQ(u->password(), c.at("password"));
    EXPECT_EQ(u->host(), c.at("host"));
    EXPECT_EQ(u->hostname(), c.at("hostname"));
    EXPECT_EQ(u->port(), c.at("port"));
    EXPECT_EQ(u->pathname(), c.at("pathname"));
    EXPECT_EQ(u->search(), c.at("search"));
    EXPECT_EQ(u->hash(), c.at("hash"));
    if (c.contains("origin")) {
      EXPECT_EQ(u->origin(), c.at("origin"));
    }
    expect_stable(*u);
  }
  EXPECT_GT(checked, 800);
}

TEST(UrlConformance, ToAscii) {
  int checked = 0;
  std::size_t listed = 0;
  for (const json& c : load("toascii.json")) {
    if (!c.is_object()) continue;
    check_host_case(c, [&](const std::string& input, bool) {
      const bool known = kToAsciiDifferences.count(input) != 0;
      listed += known;
      return known;
    });
    ++checked;
  }
  EXPECT_GT(checked, 50);
  EXPECT_EQ(listed, kToAsciiDifferences.size()) << "a listed input is not in the data";
}

// Too many of these cases hold a changed code point to list them by input (about 70): a case
// may differ only when its input holds one of kChangedAfterUnicode15 or a code point that
// Unicode 15.0 leaves unassigned; every other case must pass.
TEST(UrlConformance, IdnaTestV2) {
  int checked = 0;
  for (const json& c : load("IdnaTestV2.json")) {
    if (!c.is_object()) continue;
    if (c.at("input").get_ref<const std::string&>().empty()) continue;  // no URL has it
    check_host_case(c, [](const std::string& input, bool passes) {
      return !passes && idna_version_differs(input);
    });
    ++checked;
  }
  EXPECT_GT(checked, 2000);
}

// Only the UTF-8 column applies: this parser knows no other document encoding.
TEST(UrlConformance, PercentEncoding) {
  int checked = 0;
  for (const json& c : load("percent-encoding.json")) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input");
    const std::string utf8 = c.at("output").at("utf-8");
    SCOPED_TRACE("input <" + input + ">");
    const auto u = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->search(), "?" + utf8);
    EXPECT_EQ(u->hash(), "#" + utf8);
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

}  // namespace

namespace {

TEST(Url, IllFormedUtf8BecomesReplacementCharacter) {
  // Each maximal ill-formed subpart is one U+FFFD, as a UTF-8 decoder reads it.
  const auto u = Url::parse("https://example.org/a\xff" "b\xe2\x82" "c?\xc3#\xed\xa0\x80");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pathname(), "/a%EF%BF%BDb%EF%BF%BDc");
  EXPECT_EQ(u->search(), "?%EF%BF%BD");
  EXPECT_EQ(u->hash(), "#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(Url::parse("https://exa\xffmple.org/"));
  EXPECT_FALSE(Url::parse("https://exa%ffmple.org/"));
}

TEST(Url, ResolvesAgainstParsedAndTextBases) {
  const auto base = Url::parse("https://Example.org:443/feeds/all.xml?x=1#top");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->href(), "https://example.org/feeds/all.xml?x=1#top");
  EXPECT_EQ(base->port_number(), std::nullopt);
  EXPECT_TRUE(base->is_special());
  EXPECT_TRUE(base->has_host());
  EXPECT_EQ(base->scheme(), "https");
  struct Case {
    const char* input;
    const char* href;
  };
  for (const Case& c : {Case{"../img/a b.png", "https://example.org/img/a%20b.png"},
                        Case{"?page=2", "https://example.org/feeds/all.xml?page=2"},
                        Case{"#later", "https://example.org/feeds/all.xml?x=1#later"},
                        Case{"", "https://example.org/feeds/all.xml?x=1"},
                        Case{"//cdn.example.net:8443/x", "https://cdn.example.net:8443/x"},
                        Case{"/./a/../b/%2e%2E/c", "https://example.org/c"},
                        Case{"mailto:me@example.org", "mailto:me@example.org"}}) {
    const auto u = Url::parse(c.input, &*base);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
    const auto t = Url::parse(c.input, std::string_view("https://example.org/feeds/all.xml?x=1#top"));
    ASSERT_TRUE(t) << c.input;
    EXPECT_EQ(*t, *u);
  }
  EXPECT_FALSE(Url::parse("a.xml", std::string_view("not a base")));
  EXPECT_FALSE(Url::parse("a.xml"));
  const auto port = Url::parse("http://[::ffff:192.168.0.1]:8080/");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->hostname(), "[::ffff:c0a8:1]");
  EXPECT_EQ(port->port_number(), 8080);
  EXPECT_EQ(port->origin(), "http://[::ffff:c0a8:1]:8080");
}

// The parser's hosts always use the lenient form; the strict one adds hyphen, STD3 and DNS
// length checks and drops the forbidden code point check.
TEST(Url, DomainToAsciiStrictAndLenient) {
  struct Case {
    const char* input;
    std::optional<std::string> lenient, strict;
  };
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  for (const Case& c : {
           Case{"Example.COM", "example.com", "example.com"},
           Case{"Bücher.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
           Case{"faß.de", "xn--fa-hia.de", "xn--fa-hia.de"},
           Case{"-lead.example", "-lead.example", std::nullopt},
           Case{"ab--c.example", "ab--c.example", std::nullopt},
           Case{"under_score.example", "under_score.example", std::nullopt},
           Case{"a b.example", std::nullopt, std::nullopt},
           Case{"a..b", "a..b", std::nullopt},
           Case{"", std::nullopt, std::nullopt},
           Case{"xn--a.example", "xn--a.example", std::nullopt},
           Case{"\xd9\xa1.example", std::nullopt, std::nullopt},  // a bidi rule failure
       }) {
    EXPECT_EQ(url::domain_to_ascii(c.input), c.lenient) << c.input;
    EXPECT_EQ(url::domain_to_ascii(c.input, true), c.strict) << c.input;
  }
  EXPECT_EQ(url::domain_to_ascii(label63 + ".example", true), label63 + ".example");
  EXPECT_EQ(url::domain_to_ascii(label64 + ".example", true), std::nullopt);
  EXPECT_EQ(url::domain_to_ascii(label64 + ".example"), label64 + ".example");
}

}  // namespace
