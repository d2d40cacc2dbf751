// A feed's filter texts: trimming and JSON.
#include <gtest/gtest.h>

#include "filter.h"

using filter::Filters;

// Characters with the Unicode White_Space property are trimmed from both ends, and inner ones
// stay. An empty or all-blank text becomes nullopt, just like a missing one.
TEST(FilterTexts, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::optional<std::string> in, out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\t \r\n ", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", std::nullopt},  // no-break, ideographic, line separator
      {"  cats and dogs \n", "cats and dogs"},
      {"\xe2\x80\x83long read\xc2\x85", "long read"},     // em space, next line
      {"a \n b", "a \n b"},                                  // inner white space stays
      {"caf\xc3\xa9\xc2\xa0", "caf\xc3\xa9"},
      {"\xe2\x80\x8bzero width", "\xe2\x80\x8bzero width"},  // U+200B is not White_Space
  };
  for (const auto& c : cases) {
    // The same input goes into both fields to check that wanted and unwanted are trimmed alike.
    Filters f = Filters::make(c.in, c.in);
    EXPECT_EQ(f.wanted, c.out) << c.in.value_or("<none>");
    EXPECT_EQ(f.unwanted, c.out);
  }
}

// Trimming and turning empty into nullopt happen in make. So make(" tech ", nullopt) equals
// make("tech", ""). Equality still tells apart which field holds the text.
TEST(FilterTexts, EmptyFiltersAndJson) {
  Filters none = Filters::make("  ", std::nullopt);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(nlohmann::ordered_json(none).dump(), R"({"wanted":null,"unwanted":null})");

  Filters some = Filters::make(" tech ", std::nullopt);
  EXPECT_FALSE(some.empty());
  EXPECT_EQ(nlohmann::ordered_json(some).dump(), R"({"wanted":"tech","unwanted":null})");
  EXPECT_EQ(some, Filters::make("tech", ""));
  EXPECT_NE(some, Filters::make(std::nullopt, "tech"));
}
