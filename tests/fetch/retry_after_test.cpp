/*
 * Checks fetch::retry_after, which turns a Retry-After field into a delay from a given instant,
 * and fetch::header_string, which returns a field's value only when it is readable. retry_after
 * accepts either a decimal count of seconds, optionally with a leading + and surrounding
 * whitespace, that fits in 64 bits, or a date in the RFC 2822 form with a zone and a matching
 * weekday when one is given. Anything else, a missing field included, gives no delay, and a date
 * already past gives zero.
 */
#include <gtest/gtest.h>

#include "fetch.h"

namespace {

using core::Duration;

// Headers holding a single field with the given name and value.
fetch::Headers with(std::string name, std::string value) {
  return fetch::Headers({{std::move(name), std::move(value)}});
}

TEST(RetryAfter, SecondsDatesAndEverythingElse) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const core::Instant now{784111777, 0};
  struct Case {
    std::string value;
    std::optional<Duration> expected;
  };
  // Example: "Sun, 6 Nov 1994 08:51 +0000" has no seconds, so it means 08:51:00, which is 83
  // seconds after now's 08:49:37.
  const Case cases[] = {
      {"120", Duration::seconds(120)},
      {"+120", Duration::seconds(120)},
      {"  +120 \t", Duration::seconds(120)},
      {"0", Duration::seconds(0)},
      {"18446744073709551615", Duration::seconds(UINT64_MAX)},
      {"18446744073709551616", std::nullopt},  // more than 64 bits
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"12 0", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:51:37 GMT", Duration::seconds(120)},
      {"06 Nov 1994 08:51:37 GMT", Duration::seconds(120)},  // weekday is optional
      {"Sun, 6 Nov 1994 08:51 +0000", Duration::seconds(83)},
      {"Sun, 06 Nov 1994 10:51:37 +0200", Duration::seconds(120)},
      {"Sun, 06 Nov 1994 03:51:37 EST", Duration::seconds(120)},
      {"Sun, 06 Nov 94 08:51:37 GMT", Duration::seconds(120)},  // two-digit year
      {"sun, 06 nov 1994 08:51:37 gmt (a comment)", Duration::seconds(120)},
      {"Sun, 06 Nov 1994 08:49:36 GMT", Duration::seconds(0)},  // in the past
      {"Fri, 31 Dec 1999 23:59:59 GMT", Duration::seconds(162573022)},
      {"Mon, 06 Nov 1994 08:51:37 GMT", std::nullopt},  // wrong weekday
      {"Sun, 31 Nov 1994 08:51:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:51:37", std::nullopt},  // no zone
      {"Sun, 06 Nov 1994 08:51:37 GMT junk", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850 form is not RFC 2822
      {"Sun Nov  6 08:49:37 1994", std::nullopt},       // nor is asctime
      {"1\x01", std::nullopt},                            // not visible ASCII
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch::retry_after(with("Retry-After", c.value), now), c.expected) << "'" << c.value << "'";

  // With no Retry-After field at all the result is empty.
  EXPECT_EQ(fetch::retry_after(fetch::Headers{}, now), std::nullopt);
  EXPECT_EQ(fetch::retry_after(with("retry-after", "7"), now), Duration::seconds(7));  // any case
}

// Names match regardless of case, values come back untrimmed, and any byte outside visible ASCII,
// space and tab makes the value absent.
TEST(HeaderString, VisibleAsciiAndTabsOnly) {
  EXPECT_EQ(fetch::header_string(with("ETag", "\"a\tb c\""), "etag"), "\"a\tb c\"");
  EXPECT_EQ(fetch::header_string(with("ETag", " spaced "), "etag"), " spaced ");  // not trimmed
  EXPECT_EQ(fetch::header_string(with("ETag", "caf\xC3\xA9"), "etag"), std::nullopt);
  EXPECT_EQ(fetch::header_string(with("ETag", "a\x7F"), "etag"), std::nullopt);
  EXPECT_EQ(fetch::header_string(with("ETag", "x"), "last-modified"), std::nullopt);
  // The first field of a name wins.
  fetch::Headers two({{"ETag", "first"}, {"etag", "second"}});
  EXPECT_EQ(fetch::header_string(two, "ETag"), "first");
}

}  // namespace
