// The fixed line shapes of the command line's output.
#include <gtest/gtest.h>

#include "cli/library.h"
#include "cli/output.h"
#include "cli/refresh.h"

namespace {

// The suffix goes on the last word of the phrase, and the largest 64-bit count is printed in full
// without overflowing.
TEST(Lines, Plural) {
  EXPECT_EQ(cli::plural(0, "feed"), "0 feeds");
  EXPECT_EQ(cli::plural(1, "feed"), "1 feed");
  EXPECT_EQ(cli::plural(2, "feed"), "2 feeds");
  EXPECT_EQ(cli::plural(1, "new item"), "1 new item");
  EXPECT_EQ(cli::plural(18446744073709551615ull, "change"), "18446744073709551615 changes");
}

// The unread count is right-aligned in five columns and then followed by two spaces; a six-digit
// count pushes the title to the right instead of being cut. An error is added after the title as
// "(failing: ...)".
TEST(Lines, FeedLineWidths) {
  model::SidebarFeed feed{model::FeedId(1), "alpha", "Alpha", *url::Url::parse("https://a.example/feed"),
                          std::nullopt, 0, std::nullopt};
  struct Case {
    std::uint32_t unread;
    std::optional<std::string> error;
    const char* line;
  };
  const Case cases[] = {
      {0, std::nullopt, "    0  Alpha\n"},
      {12345, std::nullopt, "12345  Alpha\n"},
      {123456, std::nullopt, "123456  Alpha\n"},
      {7, "request timed out", "    7  Alpha  (failing: request timed out)\n"},
  };
  for (const auto& c : cases) {
    feed.unread = c.unread;
    feed.last_error = c.error;
    EXPECT_EQ(cli::feed_line(feed), c.line);
  }
}

// The count goes after "  +" and is left-aligned in four columns plus a space, so "+3" gets four
// spaces and "+12345" overflows into a single space. The "  !" line pads out to the same column 8.
TEST(Lines, ProgressColumns) {
  EXPECT_EQ(cli::refreshed_line(3, "Alpha"), "  +3    Alpha\n");
  EXPECT_EQ(cli::refreshed_line(1234, "Alpha"), "  +1234 Alpha\n");
  EXPECT_EQ(cli::refreshed_line(12345, "Alpha"), "  +12345 Alpha\n");
  EXPECT_EQ(cli::failed_line("Alpha", "server responded with 500"), "  !     Alpha: server responded with 500\n");
  // Titles start in one column.
  EXPECT_EQ(cli::refreshed_line(3, "T").find('T'), cli::failed_line("T", "e").find('T'));
}

// Controls such as ESC, BEL, CR, BS, DEL and NUL, C1 code points and bytes that aren't valid UTF-8
// each become one replacement character; tab, line feed, no-break space and valid multibyte text
// pass through unchanged.
TEST(Lines, FeedTextReachesTheTerminalWithoutControls) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"Plain title, caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "Plain title, caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"tab\tand\nline feed stay", "tab\tand\nline feed stay"},
      {"\x1B]0;pwned\x07", bad + "]0;pwned" + bad},           // ESC, BEL
      {"\x1B[31mred\r\x08\x7F", bad + "[31mred" + bad + bad + bad},  // ESC, CR, BS, DEL
      {"\xC2\x9B" "2J \xC2\x80\xC2\x9F \xC2\xA0", bad + "2J " + bad + bad + " \xC2\xA0"},  // C1, then NBSP
      {"bad\x9B" "byte", "bad" + bad + "byte"},                // not UTF-8 (a raw CSI byte)
      {std::string("nul\0here", 8), "nul" + bad + "here"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(cli::terminal_text(text), shown) << text;

  // The feed's title and its error both go through the same cleaning as terminal_text, inside
  // every line shape.
  model::SidebarFeed feed{model::FeedId(1), "evil", "Evil\x1B[2J", *url::Url::parse("https://a.example/feed"),
                          std::nullopt, 1, "said \x1B[31m"};
  EXPECT_EQ(cli::feed_line(feed), "    1  Evil" + bad + "[2J  (failing: said " + bad + "[31m)\n");
  EXPECT_EQ(cli::refreshed_line(2, "Evil\x07"), "  +2    Evil" + bad + "\n");
  EXPECT_EQ(cli::failed_line("Evil\x07", "oops\x1B"), "  !     Evil" + bad + ": oops" + bad + "\n");
}

}  // namespace
