/*
 * Checks the date readers against tables of input text and the UTC instant each must give. rfc2822
 * takes mail-style dates and the common slips feeds make in them, rfc3339 takes ISO-shaped dates,
 * and parse accepts either shape. Every table goes through check, which compares format_rfc3339 of
 * the result with the expected text, or requires no result when the expected text is nullptr.
 */
#include "core/parse/date.h"

#include <gtest/gtest.h>

namespace {

using core::format_rfc3339;
namespace date = core::parse::date;

struct Case {
  const char* text;
  const char* want;  // RFC 3339 in UTC, or nullptr when the text must be refused
};

// Taking a plain function pointer means each reader must be a single, non-overloaded function with
// exactly this signature. ASSERT_TRUE returns from check itself, so a missing result stops the
// rest of that table.
void check(std::optional<core::Instant> (*fn)(std::string_view), std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto got = fn(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(format_rfc3339(*got), c.want) << c.text;
    } else {
      // The streamed message is only evaluated when the expectation fails, that is when got holds
      // a value, so the dereference never touches an empty optional.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << format_rfc3339(*got);
    }
  }
}

// Named zones are turned into offsets: EST is UTC-5, so 4:00:00 PM EST is 16:00 local and 21:00Z;
// 12:30 AM is 00:30. The weekday is never checked against the date, while an impossible day,
// month, hour, minute or offset, or trailing text, refuses the whole string.
TEST(ParseDate, Rfc2822AndItsSlips) {
  check(date::rfc2822, {
      {"Tue, 10 Jun 2003 04:00:00 GMT", "2003-06-10T04:00:00Z"},
      {"10 Jun 2003 04:00:00 +0000", "2003-06-10T04:00:00Z"},          // no weekday
      {"Mon, 10 Jun 2003 04:00:00 GMT", "2003-06-10T04:00:00Z"},       // wrong weekday
      {"Tuesday, 10 June 2003 04:00:00 GMT", "2003-06-10T04:00:00Z"},  // full names
      {"Tue 10 Jun 2003 04:00:00 GMT", "2003-06-10T04:00:00Z"},        // no comma
      {"Sun, 3 Sep 2023 07:05:09 UT", "2023-09-03T07:05:09Z"},         // one-digit day
      {"3 Sept 2023 07:05:09 Z", "2023-09-03T07:05:09Z"},
      {"Tue, 10 Jun 03 04:00:00 GMT", "2003-06-10T04:00:00Z"},         // two-digit years
      {"Tue, 10 Jun 99 04:00:00 GMT", "1999-06-10T04:00:00Z"},
      {"Tue, 10 Jun 103 04:00:00 GMT", "2003-06-10T04:00:00Z"},        // three digits: +1900
      {"Tue, 10 Jun 2003 04:00 GMT", "2003-06-10T04:00:00Z"},          // no seconds
      {"  Tue,  10   Jun 2003\t04:00:00   GMT \n", "2003-06-10T04:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 EST", "2003-06-10T09:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 EDT", "2003-06-10T08:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 PDT", "2003-06-10T11:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 pst", "2003-06-10T12:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 CEST", "2003-06-10T02:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 A", "2003-06-10T04:00:00Z"},         // military: UTC
      {"Tue, 10 Jun 2003 04:00:00 -0700", "2003-06-10T11:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 +05:30", "2003-06-09T22:30:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 GMT+0200", "2003-06-10T02:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 +0000 (UTC)", "2003-06-10T04:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00", "2003-06-10T04:00:00Z"},           // no zone: UTC
      {"Tue, 10 Jun 2003", "2003-06-10T00:00:00Z"},                    // no time
      {"Tue, Jun 10 2003 04:00:00 GMT", "2003-06-10T04:00:00Z"},       // month first
      {"10-Jun-2003 04:00:00 +0000", "2003-06-10T04:00:00Z"},
      {"Tue, 10 Jun 2003 4:00:00 PM EST", "2003-06-10T21:00:00Z"},
      {"Tue, 10 Jun 2003 12:30:00 AM GMT", "2003-06-10T00:30:00Z"},
      {"Thu, 29 Feb 2024 23:59:60 GMT", "2024-03-01T00:00:00Z"},       // leap second rolls over
      {"Tue, 10 Jun 2003 04:00:00.250 GMT", "2003-06-10T04:00:00.25Z"},
      {"", nullptr},
      {"yesterday", nullptr},
      {"Tue, 30 Feb 2003 04:00:00 GMT", nullptr},
      {"Tue, 10 Foo 2003 04:00:00 GMT", nullptr},
      {"Tue, 10 Jun 2003 25:00:00 GMT", nullptr},
      {"Tue, 10 Jun 2003 04:61:00 GMT", nullptr},
      {"Tue, 10 Jun 2003 04:00:00 +2500", nullptr},
      {"Tue, 10 Jun 2003 04:00:00 GMT garbage", nullptr},
      {"10 Jun", nullptr},
      {"10 11 Jun 2003", nullptr},
  });
}

// Fractions are kept to nine digits and a comma works as the decimal mark. 24:00 is read as
// midnight of the next day, a missing zone means UTC, and dates that don't exist, such as 29
// February 2003, are refused.
TEST(ParseDate, Rfc3339AndIso8601) {
  check(date::rfc3339, {
      {"2003-06-10T04:00:00Z", "2003-06-10T04:00:00Z"},
      {"2003-06-10t04:00:00z", "2003-06-10T04:00:00Z"},
      {"2003-06-10 04:00:00Z", "2003-06-10T04:00:00Z"},
      {"2003-06-10T04:00:00.123456789123Z", "2003-06-10T04:00:00.123456789Z"},
      {"2003-06-10T04:00:00,5Z", "2003-06-10T04:00:00.5Z"},
      {"2003-06-10T04:00:00+02:00", "2003-06-10T02:00:00Z"},
      {"2003-06-10T04:00:00-0530", "2003-06-10T09:30:00Z"},
      {"2003-06-10T04:00:00+02", "2003-06-10T02:00:00Z"},
      {"2003-06-10T04:00Z", "2003-06-10T04:00:00Z"},
      {"2003-06-10T04:00:00", "2003-06-10T04:00:00Z"},
      {"2003-06-10", "2003-06-10T00:00:00Z"},
      {"2003-6-1T04:00:00Z", "2003-06-01T04:00:00Z"},
      {"2003-06-10 04:00:00 UTC", "2003-06-10T04:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2003-06-10T24:00:00Z", "2003-06-11T00:00:00Z"},
      {"2003-13-10T04:00:00Z", nullptr},
      {"2003-02-29T04:00:00Z", nullptr},
      {"2003-06-10T04:00:00+24:00", nullptr},
      {"2003-06-10T04:00:00Zjunk", nullptr},
      {"2003-06-10T04", nullptr},
      {"10 Jun 2003", nullptr},
  });
}

// parse also takes a year-first date with a month name, a shape neither table above uses.
TEST(ParseDate, EitherShape) {
  check(date::parse, {
      {"2003-06-10T04:00:00Z", "2003-06-10T04:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 GMT", "2003-06-10T04:00:00Z"},
      {"2003 Jun 10 04:00:00 GMT", "2003-06-10T04:00:00Z"},
      {"not a date", nullptr},
  });
}

}  // namespace
