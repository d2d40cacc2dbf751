#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, TrimsWhiteSpaceOfEveryKind) {
  EXPECT_EQ(utf8::trim_white_space(" \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
                                   "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x y\xE3\x80\x80 "),
            "x y");
  // Zero-width space and the byte-order mark are not White_Space.
  EXPECT_EQ(utf8::trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(utf8::trim_white_space("   "), "");
  EXPECT_EQ(utf8::trim_white_space("\xC2"), "\xC2");  // a cut sequence is no space
}

TEST(Utf8, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + R},
      {"\xE2\x82", R},                   // a cut sequence is one replacement
      {"\xE2\x82x", R + "x"},
      {"\xC0\xAF", R + R},               // overlong: every byte on its own
      {"\xED\xA0\x80", R + R + R},       // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF0\x9F\x98", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << c.in;
}

}  // namespace
