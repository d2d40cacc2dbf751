/*
 * Reads the dates feeds write into instants. rfc3339 reads ISO-style text strictly in order;
 * rfc2822 reads the looser mail-style form by sorting each word or number into a role; parse picks
 * which to try first from the shape of the text and falls back to the other. Both fill a Fields
 * record, and to_instant checks its ranges and folds in the zone offset. Names of months, weekdays
 * and zones are matched without regard to ASCII case.
 */
#include "core/parse/date.h"

#include <array>
#include <cstdint>
#include <string>

namespace core::parse::date {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; to_instant checks the month before calling, since kDays[m - 1] is not
  // range-checked.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A calendar time with its zone offset, checked before it becomes an instant.
struct Fields {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  // Subtracted in to_instant to reach UTC.
  int offset = 0;  // seconds east of UTC
};

std::optional<Instant> to_instant(const Fields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return {};
  // 24:00:00 is the end of the day; a leap second rolls into the next minute.
  if (f.hour > 24 || f.minute > 59 || f.second > 60) return {};
  if (f.hour == 24 && (f.minute != 0 || f.second != 0 || f.nanos != 0)) return {};
  // 12:00 at +02:00 is 10:00 UTC, 7200 seconds fewer. Hour 24 lands on the next day's midnight,
  // and second 60 on the next minute's first second, through plain arithmetic.
  std::int64_t secs = core::days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
                      f.minute * 60 + f.second - f.offset;
  return Instant{secs, f.nanos};
}

// Reads an unsigned number of 1..max_len digits at s[i]; advances i.
std::optional<unsigned> digits(std::string_view s, std::size_t& i, std::size_t min_len,
                               std::size_t max_len) {
  // Reading stops after max_len digits even when more follow, so callers can reject the extra
  // digit themselves. With fewer than min_len digits, i goes back to start so that another width
  // can be tried.
  std::size_t start = i;
  unsigned v = 0;
  while (i < s.size() && is_digit(s[i]) && i - start < max_len) v = v * 10 + unsigned(s[i++] - '0');
  if (i - start < min_len) {
    i = start;
    return {};
  }
  return v;
}

// Digits after a decimal mark; more than nine are read and dropped.
std::uint32_t fraction(std::string_view s, std::size_t& i) {
  std::uint32_t nanos = 0;
  std::size_t n = 0;
  // ".5" gives 500000000 and ".1234567891" gives 123456789, the tenth digit consumed but dropped.
  for (; i < s.size() && is_digit(s[i]); ++i, ++n)
    if (n < 9) nanos = nanos * 10 + std::uint32_t(s[i] - '0');
  for (; n < 9; ++n) nanos *= 10;
  return nanos;
}

// "+hh:mm", "+hhmm" or "+hh" at s[i] (s[i] being the sign); seconds east of UTC.
std::optional<int> numeric_offset(std::string_view s, std::size_t& i) {
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return {};
  std::size_t j = i + 1;
  int sign = s[i] == '-' ? -1 : 1;
  auto hh = digits(s, j, 2, 2);
  if (!hh) {
    // "+h" with one digit, as in "GMT+2".
    hh = digits(s, j, 1, 1);
    if (!hh || (j < s.size() && is_digit(s[j]))) return {};
  }
  unsigned mm = 0;
  // "+05:30" and "+0530" both give 19800; "+053" is refused because a bare minute needs two
  // digits.
  if (j < s.size() && s[j] == ':') {
    ++j;
    auto m = digits(s, j, 2, 2);
    if (!m) return {};
    mm = *m;
  } else if (j < s.size() && is_digit(s[j])) {
    auto m = digits(s, j, 2, 2);
    if (!m) return {};
    mm = *m;
  }
  // Hours above 23 or minutes above 59 refuse the offset; "-0500" gives -18000.
  if (*hh > 23 || mm > 59) return {};
  // i moves only on success, so on failure the caller still sees the sign.
  i = j;
  return sign * int(*hh * 3600 + mm * 60);
}

// Zone offsets are kept in minutes east of UTC; named_zone turns them into seconds.
struct NamedZone {
  std::string_view name;
  int minutes;
};
// RFC 822's zones and the abbreviations that feeds commonly use in their place. Ambiguous
// ones (IST, CST outside North America) take their North American or most common meaning.
constexpr NamedZone kZones[] = {
    {"ut", 0},        {"utc", 0},      {"gmt", 0},      {"z", 0},        {"zulu", 0},
    {"est", -300},    {"edt", -240},   {"cst", -360},   {"cdt", -300},   {"mst", -420},
    {"mdt", -360},    {"pst", -480},   {"pdt", -420},   {"ast", -240},   {"adt", -180},
    {"akst", -540},   {"akdt", -480},  {"hst", -600},   {"hast", -600},  {"nst", -210},
    {"ndt", -150},    {"wet", 0},      {"west", 60},    {"bst", 60},     {"cet", 60},
    {"cest", 120},    {"met", 60},     {"mest", 120},   {"eet", 120},    {"eest", 180},
    {"msk", 180},     {"jst", 540},    {"kst", 540},    {"hkt", 480},    {"sgt", 480},
    {"awst", 480},    {"acst", 570},   {"aest", 600},   {"aedt", 660},   {"nzst", 720},
    {"nzdt", 780},
};

std::optional<int> named_zone(std::string_view word) {
  std::string w = lower(word);
  for (const NamedZone& z : kZones)
    if (z.name == w) return z.minutes * 60;
  // Military letters: RFC 2822 says their sign was never reliable, so they count as UTC.
  if (w.size() == 1 && w[0] != 'j') return 0;
  return {};
}

constexpr std::array<std::string_view, 12> kMonths{"january", "february", "march",     "april",
                                                   "may",     "june",     "july",      "august",
                                                   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays{"monday", "tuesday",  "wednesday", "thursday",
                                                    "friday", "saturday", "sunday"};

// A word that is the full name, its three-letter form, or "sept"/"tues"/"thur"/"thurs".
bool names(std::string_view word, std::string_view full) {
  // "jun", "june" and "thurs" match their names; "janu" does not, being neither three letters, the
  // full name nor a listed form.
  if (word.size() < 3 || word.size() > full.size()) return false;
  if (full.compare(0, word.size(), word) != 0) return false;
  return word.size() == 3 || word.size() == full.size() || word == "sept" || word == "tues" ||
         word == "thur" || word == "thurs" || word == "wednes";
}

// 0 means no month; rfc2822 uses it as "not yet seen".
unsigned month_of(std::string_view w) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (names(w, kMonths[i])) return unsigned(i + 1);
  return 0;
}

bool is_weekday(std::string_view w) {
  for (std::string_view d : kWeekdays)
    if (names(w, d)) return true;
  return false;
}

}  // namespace

// Date-only text is midnight UTC. "2003-12-13T18:30:02.25+01:00" is read part by part and gives
// 17:30:02.25 UTC; anything left over refuses the whole text.
std::optional<Instant> rfc3339(std::string_view text) {
  std::string_view s = trim(text);
  std::size_t i = 0;
  Fields f;
  auto year = digits(s, i, 4, 4);
  if (!year || i >= s.size() || s[i] != '-') return {};
  ++i;
  auto month = digits(s, i, 1, 2);
  if (!month || i >= s.size() || s[i] != '-') return {};
  ++i;
  auto day = digits(s, i, 1, 2);
  if (!day) return {};
  f.year = *year;
  f.month = *month;
  f.day = *day;
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || is_space(s[i]))) {
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    auto hour = digits(s, i, 1, 2);
    if (!hour || i >= s.size() || s[i] != ':') return {};
    ++i;
    auto minute = digits(s, i, 2, 2);
    if (!minute) return {};
    f.hour = *hour;
    f.minute = *minute;
    if (i < s.size() && s[i] == ':') {
      ++i;
      auto second = digits(s, i, 2, 2);
      if (!second) return {};
      f.second = *second;
      // The mark counts only before a digit, so "12:00:00." keeps its '.' and is refused by the
      // leftover check.
      if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && is_digit(s[i + 1])) {
        ++i;
        f.nanos = fraction(s, i);
      }
    }
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size()) {
      if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
      } else if (auto off = numeric_offset(s, i)) {
        f.offset = *off;
      } else {
        std::size_t j = i;
        while (j < s.size() && is_alpha(s[j])) ++j;
        auto zone = named_zone(s.substr(i, j - i));
        // Only a zone name of two or more letters is accepted here; an empty word or a military
        // letter refuses the text.
        if (j == i || !zone || s.substr(i, j - i).size() == 1) return {};
        f.offset = *zone;
        i = j;
      }
    }
  }
  if (i != s.size()) return {};
  return to_instant(f);
}

// Parts may come in any order. Parentheses nest as comments, and spaces, commas and dots only
// separate. Words are months, weekdays, AM/PM or zones; a number followed by ':' is the time;
// other numbers are day or year. "Sat, 07 Sep 2002 00:00:01 GMT": Sat is skipped, 07 is the day,
// Sep the month, 2002 the year, then the time, then GMT with offset 0.
std::optional<Instant> rfc2822(std::string_view text) {
  std::string_view s = trim(text);
  Fields f;
  bool have_day = false, have_year = false, have_time = false, have_zone = false;
  int pm = -1;  // -1 no marker, 0 AM, 1 PM
  std::size_t year_digits = 0;
  std::size_t i = 0;
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '(') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    if (depth > 0 || is_space(c) || c == ',' || c == '.') {
      ++i;
      continue;
    }
    if (is_alpha(c)) {
      std::size_t j = i;
      while (j < s.size() && is_alpha(s[j])) ++j;
      std::string w = lower(s.substr(i, j - i));
      i = j;
      // Only the first month word counts; a second one falls through and, matching nothing else,
      // refuses the text.
      if (unsigned m = month_of(w); m != 0 && f.month == 0) {
        f.month = m;
      } else if (is_weekday(w) && !have_time) {
        // The weekday is often wrong; the date decides.
      } else if ((w == "am" || w == "pm") && have_time && !have_zone) {
        pm = w == "pm";
      } else if (auto zone = named_zone(w); zone && have_time && !have_zone) {
        f.offset = *zone;
        have_zone = true;
        // "GMT+0200", "UTC-5": the offset that follows is the real one.
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
          if (auto off = numeric_offset(s, i)) f.offset = *off;
      } else {
        return {};
      }
      continue;
    }
    // After a time and before any zone, a sign starts a numeric offset; only one zone is taken.
    if (c == '+' || c == '-') {
      if (!have_time || have_zone) {
        // A dash between date parts ("10-Jun-2003") separates; anything else is noise.
        if (c == '-' && !have_time) {
          ++i;
          continue;
        }
        return {};
      }
      auto off = numeric_offset(s, i);
      if (!off) return {};
      f.offset = *off;
      have_zone = true;
      continue;
    }
    if (is_digit(c)) {
      std::size_t j = i;
      while (j < s.size() && is_digit(s[j])) ++j;
      if (j < s.size() && s[j] == ':') {
        if (have_time) return {};
        auto hour = digits(s, i, 1, 2);
        if (!hour || i >= s.size() || s[i] != ':') return {};
        ++i;
        auto minute = digits(s, i, 1, 2);
        if (!minute) return {};
        f.hour = *hour;
        f.minute = *minute;
        if (i < s.size() && s[i] == ':') {
          ++i;
          auto second = digits(s, i, 1, 2);
          if (!second) return {};
          f.second = *second;
          if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && is_digit(s[i + 1])) {
            ++i;
            f.nanos = fraction(s, i);
          }
        }
        // A third digit right after a part of the time, as in "10:30:456", refuses the text.
        if (i < s.size() && is_digit(s[i])) return {};
        have_time = true;
        continue;
      }
      std::size_t len = j - i;
      // Nine digits at most stay below 10^9, which fits a 32-bit unsigned.
      if (len > 9) return {};
      unsigned v = 0;
      for (; i < j; ++i) v = v * 10 + unsigned(s[i] - '0');
      // Three or more digits, or any number once the day is known, make the year: "Jun 10 03"
      // gives day 10 and the two-digit year 03, then 2003.
      if (len >= 3 || (have_day && !have_year)) {
        if (have_year) return {};
        f.year = v;
        year_digits = len;
        have_year = true;
      } else if (!have_day) {
        f.day = v;
        have_day = true;
      } else {
        return {};
      }
      continue;
    }
    return {};
  }
  if (!have_day || !have_year || f.month == 0) return {};
  // RFC 2822's reading of obsolete years: 00-49 are 2000-2049, 50-99 and 3 digits add 1900.
  if (year_digits <= 2) f.year += f.year < 50 ? 2000 : 1900;
  else if (year_digits == 3) f.year += 1900;
  // 12 AM becomes hour 0, 12 PM stays 12, and 1 PM becomes 13; hour 0 or 13 with a marker is
  // refused.
  if (pm >= 0) {
    if (f.hour < 1 || f.hour > 12) return {};
    if (f.hour == 12) f.hour = 0;
    if (pm == 1) f.hour += 12;
  }
  return to_instant(f);
}

std::optional<Instant> parse(std::string_view text) {
  std::string_view s = trim(text);
  // Four digits and a dash, as in "2003-12-13", look like RFC 3339 and are tried that way first;
  // everything else tries RFC 2822 first.
  bool iso_like = s.size() >= 5 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) &&
                  is_digit(s[3]) && s[4] == '-';
  if (iso_like) {
    if (auto t = rfc3339(s)) return t;
    return rfc2822(s);
  }
  if (auto t = rfc2822(s)) return t;
  return rfc3339(s);
}

}  // namespace core::parse::date
