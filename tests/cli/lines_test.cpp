// The fixed line shapes of the command line's output.
#include <gtest/gtest.h>

#include "cli/library.h"
#include "cli/refresh.h"

namespace {

TEST(Lines, Plural) {
  EXPECT_EQ(cli::plural(0, "feed"), "0 feeds");
  EXPECT_EQ(cli::plural(1, "feed"), "1 feed");
  EXPECT_EQ(cli::plural(2, "feed"), "2 feeds");
  EXPECT_EQ(cli::plural(1, "new item"), "1 new item");
  EXPECT_EQ(cli::plural(18446744073709551615ull, "change"), "18446744073709551615 changes");
}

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

TEST(Lines, ProgressColumns) {
  EXPECT_EQ(cli::refreshed_line(3, "Alpha"), "  +3    Alpha\n");
  EXPECT_EQ(cli::refreshed_line(1234, "Alpha"), "  +1234 Alpha\n");
  EXPECT_EQ(cli::refreshed_line(12345, "Alpha"), "  +12345 Alpha\n");
  EXPECT_EQ(cli::failed_line("Alpha", "server responded with 500"), "  !     Alpha: server responded with 500\n");
  // Titles start in one column.
  EXPECT_EQ(cli::refreshed_line(3, "T").find('T'), cli::failed_line("T", "e").find('T'));
}

}  // namespace
