/*
 * Tests the logging filter and the line formatter. Filters come either from the fallback, which
 * passes targets under larkspindle from Info up, or from parsed directive text. In parsed text the
 * most specific target prefix sets the level, and malformed text is refused. A formatted line puts
 * the level, target and message first, then the key=value fields in order.
 */
#include "log.h"

#include <gtest/gtest.h>

namespace {

using logging::Filter;
using logging::Level;

TEST(LogFilter, FallbackPassesOwnTargetsFromInfo) {
  Filter f = Filter::fallback();
  EXPECT_TRUE(f.enabled("larkspindle::poller", Level::Warn));
  EXPECT_TRUE(f.enabled("larkspindle", Level::Info));
  EXPECT_FALSE(f.enabled("larkspindle::poller", Level::Debug));
  EXPECT_FALSE(f.enabled("hyper", Level::Error));
  // Matching goes by path segment, so larkspindlex shares the characters but not the segment, and
  // even Error is dropped.
  EXPECT_FALSE(f.enabled("larkspindlex", Level::Error));
}

TEST(LogFilter, LongestPrefixWins) {
  // With warn as the default, larkspindle::poller=debug is longer than larkspindle=info and wins
  // for the poller. So Debug passes there, while larkspindle::api only passes Info.
  auto f = Filter::parse("warn,larkspindle=info,larkspindle::poller=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("larkspindle::poller", Level::Debug));
  EXPECT_FALSE(f->enabled("larkspindle::api", Level::Debug));
  EXPECT_TRUE(f->enabled("larkspindle::api", Level::Info));
  EXPECT_TRUE(f->enabled("other", Level::Warn));
  EXPECT_FALSE(f->enabled("other", Level::Info));
}

TEST(LogFilter, InvalidTextIsRefused) {
  for (const char* text : {"", "larkspindle=loud", "=info", "a b", ",,"})
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  // A target with no level is accepted and enables every level, down to Trace.
  auto bare = Filter::parse("larkspindle::sync");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->enabled("larkspindle::sync", Level::Trace));
}

TEST(LogLine, TargetMessageAndFields) {
  EXPECT_EQ(logging::format_line(Level::Warn, "larkspindle::poller", "fetch task failed",
                                 {{"error", "boom"}, {"feed", "https://a.example/feed"}}),
            " WARN larkspindle::poller: fetch task failed error=boom feed=https://a.example/feed");
}

}  // namespace
