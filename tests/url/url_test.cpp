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
// which these code points changed status (Georgian capitals and a few others became mapped,
// default-ignorable fillers and format characters became ignored, capital sharp s maps to
// "ß", some compatibility ideographs gained mappings). A host case whose input holds one of
// them, or a code point that Unicode 15.0 leaves unassigned, may differ; any other must pass.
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

// Runs one host case through the parser as "https://<input>/x", the way browsers test them.
void check_host_case(const json& c, int& excused) {
  const std::string input = c.at("input");
  const auto u = Url::parse("https://" + input + "/x");
  const bool expect_failure = c.at("output").is_null();
  const std::string output = expect_failure ? "" : c.at("output").get<std::string>();
  const bool ok = expect_failure ? !u : u && u->href() == "https://" + output + "/x";
  if (!ok && idna_version_differs(input)) {
    ++excused;
    return;
  }
  SCOPED_TRACE("input <" + input + ">");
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
  int checked = 0, excused = 0;
  for (const json& c : load("toascii.json")) {
    if (!c.is_object()) continue;
    check_host_case(c, excused);
    ++checked;
  }
  EXPECT_GT(checked, 50);
  EXPECT_LT(excused, 10);
}

TEST(UrlConformance, IdnaTestV2) {
  int checked = 0, excused = 0;
  for (const json& c : load("IdnaTestV2.json")) {
    if (!c.is_object()) continue;
    if (c.at("input").get_ref<const std::string&>().empty()) continue;  // no URL has it
    check_host_case(c, excused);
    ++checked;
  }
  EXPECT_GT(checked, 2000);
  EXPECT_LT(excused, 100);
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
