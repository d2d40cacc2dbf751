/*
 * Downloads feeds and pages over HTTP. `get` sends a conditional GET through the shared transfer
 * engine, follows redirects itself while tracking whether every hop was permanent, and turns the
 * final status into a Response or a FetchError. `parse` runs the feed parser on the blocking pool
 * over what `get` gave; `fetch` chains the two, and `fetch_page` is `get` without validators that
 * refuses 304. Helpers in the anonymous namespace vet header text and read Retry-After, either as
 * whole seconds or as an RFC 2822 date read by a small tokenizer and parser. Each coroutine copies
 * the shared settings pointer before its first suspension, so the Fetcher object itself need not
 * outlive its fetches.
 */
#include "fetch.h"

#include <array>
#include <charconv>
#include <exception>
#include <utility>

#include "blocking.h"
#include "core/parse.h"

namespace fetch {

namespace asio = boost::asio;

namespace {

// Only these five statuses are followed; 300 and 305 fall through to the `Http` error in `get`.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Bytes 32..126 and tab pass. Any other control byte, DEL, or any byte above 126 (so any UTF-8
// multibyte text) makes the whole value unacceptable.
bool is_header_text(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

// These classify and fold ASCII only, independent of the locale, so bytes of UTF-8 text never
// count as letters or digits.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Different lengths fail at once. This is how "gmt", "jan" or "THU" match the capitalised names in
// the tables below.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Linear search returning the first match. The position is the meaning: month 0 is January, and
// weekday 0 is Thursday.
template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names, std::string_view w) {
  for (unsigned i = 0; i < N; ++i)
    if (iequals(names[i], w)) return i;
  return std::nullopt;
}

// Splits an RFC 2822 date-time into its tokens: runs of letters, runs of digits, and single
// punctuation characters; blanks only separate. Comments ("(...)") are dropped.
std::optional<std::vector<std::string_view>> date_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c)) {
      ++i;
    } else if (c == '(') {
      // The loop starts on the '(' itself, so depth becomes 1 at once. Nested pairs are counted,
      // and an unclosed comment runs to the end and makes the whole date unreadable.
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) break;
      }
      if (i == s.size()) return std::nullopt;
      // Steps past the closing ')'.
      ++i;
    } else if (is_alpha(c) || is_digit(c)) {
      auto start = i;
      bool alpha = is_alpha(c);
      while (i < s.size() && (alpha ? is_alpha(s[i]) : is_digit(s[i]))) ++i;
      out.push_back(s.substr(start, i - start));
    } else {
      // Any other byte becomes a one-character token. "+0200" is therefore "+" then "0200", the
      // pair zone_offset expects.
      out.push_back(s.substr(i++, 1));
    }
  }
  return out;
}

// The first-digit check keeps from_chars from taking a sign, and the end-pointer check rejects
// trailing bytes. For example, digits("7", 2, 2) gives nothing, while digits("2024", 2, 9) gives
// 2024.
std::optional<std::int64_t> digits(std::string_view t, std::size_t min, std::size_t max) {
  if (t.size() < min || t.size() > max || !is_digit(t.front())) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

// Zone offset in seconds east of UTC. Military letters carry no reliable meaning (RFC 2822
// section 4.3) and count as UTC.
std::optional<std::int64_t> zone_offset(const std::vector<std::string_view>& t, std::size_t& i) {
  if (i >= t.size()) return std::nullopt;
  if (t[i] == "+" || t[i] == "-") {
    // The four digits must be one token of exactly four characters.
    if (i + 1 >= t.size() || t[i + 1].size() != 4) return std::nullopt;
    auto hhmm = digits(t[i + 1], 4, 4);
    // Minutes above 59 are refused, but hours are not bounded. "-0130" gives 130, then 1*3600 +
    // 30*60 = 5400, negated to -5400.
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    std::int64_t off = (*hhmm / 100) * 3600 + (*hhmm % 100) * 60;
    off = t[i] == "-" ? -off : off;
    i += 2;
    return off;
  }
  static constexpr std::array<std::string_view, 10> kNames = {"UT",  "GMT", "EST", "EDT", "CST",
                                                             "CDT", "MST", "MDT", "PST", "PDT"};
  // kHours[n] is the offset of kNames[n].
  static constexpr std::array<int, 10> kHours = {0, 0, -5, -4, -6, -5, -7, -6, -8, -7};
  if (auto n = index_of(kNames, t[i])) {
    ++i;
    return kHours[*n] * 3600;
  }
  // A single letter other than J, in either case, is taken as a military zone.
  if (t[i].size() == 1 && is_alpha(t[i][0]) && lower(t[i][0]) != 'j') {
    ++i;
    return 0;
  }
  return std::nullopt;
}

// "[Day ,] DD Mon YYYY HH:MM[:SS] zone", with two- and three-digit years read as RFC 2822
// section 4.3 says. A given weekday must match the date.
std::optional<core::Instant> parse_rfc2822(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto tokens = date_tokens(s);
  if (!tokens) return std::nullopt;
  const auto& t = *tokens;
  std::size_t i = 0;
  std::optional<unsigned> weekday;
  // A leading letter token must be a known day name followed by ','. Otherwise the whole date is
  // refused rather than skipped.
  if (i < t.size() && is_alpha(t[i][0])) {
    weekday = index_of(kDays, t[i]);
    if (!weekday || i + 1 >= t.size() || t[i + 1] != ",") return std::nullopt;
    i += 2;
  }
  if (i + 3 > t.size()) return std::nullopt;
  auto day = digits(t[i++], 1, 2);
  auto month = index_of(kMonths, t[i++]);
  auto year = digits(t[i], 2, 9);
  if (!day || !month || !year) return std::nullopt;
  // Two-digit years 00..49 become 20xx and 50..99 become 19xx; three-digit years add 1900, so
  // "104" is 2004. Longer years stand as written.
  if (t[i].size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (t[i].size() == 3) *year += 1900;
  ++i;

  // Reads exactly two digits at i, bounded by `max`, and advances i even when the value is
  // refused.
  auto field = [&](std::int64_t max) -> std::optional<std::int64_t> {
    if (i >= t.size()) return std::nullopt;
    auto v = digits(t[i++], 2, 2);
    if (!v || *v > max) return std::nullopt;
    return v;
  };
  auto hour = field(23);
  if (!hour || i >= t.size() || t[i++] != ":") return std::nullopt;
  auto minute = field(59);
  if (!minute) return std::nullopt;
  // Seconds are optional and default to 0.
  std::optional<std::int64_t> second = 0;
  if (i < t.size() && t[i] == ":") {
    ++i;
    second = field(60);  // a leap second
    if (!second) return std::nullopt;
  }
  auto offset = zone_offset(t, i);
  // A zone is required and must be the last token.
  if (!offset || i != t.size()) return std::nullopt;

  static constexpr std::array<unsigned, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // February is listed with 29 days so that this line alone decides it: 2000 is leap, 1900 is not.
  if (*day < 1 || *day > kMonthDays[*month] || (*month == 1 && *day == 29 && !leap)) return std::nullopt;

  // The 0-based month index is passed plus one.
  const std::int64_t days = core::days_from_civil(*year, *month + 1, static_cast<unsigned>(*day));
  // 1970-01-01 was a Thursday, the first entry of kDays.
  if (weekday && static_cast<unsigned>(((days % 7) + 7) % 7) != *weekday) return std::nullopt;
  // Local time minus the offset gives UTC. For example, "01 Jan 1970 01:00 +0100" is 0*86400 +
  // 3600 - 3600 = 0.
  return core::Instant{days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset, 0};
}

// One leading '+' is allowed, then digits only. "-5", "1.5" and "" are unreadable.
std::optional<core::Duration> seconds_value(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc()) return std::nullopt;  // more than 64 bits
  return core::Duration::seconds(n);
}

// Each stored validator is sent back verbatim; with neither, the request is a plain GET.
std::vector<std::pair<std::string, std::string>> conditional_headers(const model::Validators& v) {
  std::vector<std::pair<std::string, std::string>> h;
  if (v.etag) h.emplace_back("If-None-Match", *v.etag);
  if (v.last_modified) h.emplace_back("If-Modified-Since", *v.last_modified);
  return h;
}

// A redirect to any other scheme ends the fetch as an `Http` error carrying the redirect status.
bool speaks_http(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

}  // namespace

std::string FetchError::text() const {
  struct Visitor {
    std::string operator()(const Timeout&) const { return "request timed out"; }
    std::string operator()(const Network& e) const { return "network error: " + e.text; }
    std::string operator()(const RetryLater&) const { return "server asked to retry later"; }
    std::string operator()(const Http& e) const { return "server responded with " + std::to_string(e.status); }
    std::string operator()(const TooManyRedirects&) const { return "too many redirects"; }
    // Whole megabytes by integer division: 10485760 / 1048576 = 10.
    std::string operator()(const TooLarge&) const {
      return "response is larger than " + std::to_string(BODY_LIMIT / (1024 * 1024)) + " MB";
    }
    std::string operator()(const Parse& e) const { return e.text; }
  };
  return std::visit(Visitor{}, value);
}

// `Client` and `Aborted` both become `Network` carrying the client's own text.
FetchError from_client_error(const transfer::Error& error) {
  switch (error.kind) {
    case transfer::Error::Kind::Timeout:
      return {FetchError::Timeout{}};
    case transfer::Error::Kind::TooLarge:
      return {FetchError::TooLarge{}};
    case transfer::Error::Kind::Client:
    case transfer::Error::Kind::Aborted:
      break;
  }
  return {FetchError::Network{error.text}};
}

// A value with a control or non-ASCII byte is treated exactly like a missing header.
std::optional<std::string> header_string(const Headers& headers, std::string_view name) {
  const std::string* v = headers.find(name);
  if (!v || !is_header_text(*v)) return std::nullopt;
  return *v;
}

std::optional<core::Duration> retry_after(const Headers& headers, core::Instant now) {
  auto raw = header_string(headers, "retry-after");
  if (!raw) return std::nullopt;
  auto v = trim(*raw);
  // Seconds are tried first, so "120" never reaches the date parser.
  if (auto secs = seconds_value(v)) return secs;
  // When `since` gives nothing, the result is a zero Duration rather than an absent one.
  if (auto date = parse_rfc2822(v)) return core::since(*date, now).value_or(core::Duration{});
  return std::nullopt;
}

// Fixed at construction and only read afterwards; `blocking` is a non-owning pointer.
struct Fetcher::Shared {
  asio::thread_pool* blocking;
  transfer::Transfers transfers;
  core::Duration timeout;
  std::string ca_file;
};

// All settings go into one const Shared, so copies of the Fetcher share it and its transfer
// engine.
Fetcher::Fetcher(asio::thread_pool& blocking, transfer::Transfers transfers, core::Duration timeout,
                 std::string ca_file)
    : shared_(std::make_shared<const Shared>(Shared{&blocking, std::move(transfers), timeout, std::move(ca_file)})) {}

const transfer::Transfers& Fetcher::transfers() const { return shared_->transfers; }

asio::awaitable<core::Result<Response, FetchError>> Fetcher::get(url::Url url, model::Validators validators,
                                                                 core::Instant now) const {
  auto shared = shared_;  // `this` may be gone while this fetch runs
  transfer::Request request;
  request.headers = conditional_headers(validators);
  request.timeout = shared->timeout;
  request.body_limit = BODY_LIMIT;
  request.user_agent = USER_AGENT;
  request.ca_file = shared->ca_file;
  url::Url current = std::move(url);
  // Stays true only while every hop taken is 301 or 308.
  bool permanent = true;

  // If the answer to the last allowed request is still a redirect, the loop ends in
  // TooManyRedirects.
  for (unsigned n = 0; n <= REDIRECT_LIMIT; ++n) {
    request.url = current.href();
    auto transfer = shared->transfers.perform(request);
    auto answer = co_await std::move(transfer);
    if (!answer) co_return core::unexpected(from_client_error(answer.error()));
    const unsigned status = answer->status;
    // The status is narrowed to 16 bits for `FetchError::Http`.
    const auto code = static_cast<std::uint16_t>(status);

    if (is_redirect(status)) {
      // Only http and https are spoken, on every hop.
      auto location = header_string(answer->headers, "location");
      std::optional<url::Url> next;
      // The Location is resolved against the current address, so relative targets work. A missing
      // or unparsable Location ends the fetch as `Http` with the redirect status.
      if (location) next = url::Url::parse(*location, &current);
      if (!next || !speaks_http(*next)) co_return core::unexpected(FetchError{FetchError::Http{code}});
      permanent = permanent && (status == 301 || status == 308);
      current = std::move(*next);
      // The same request, validators included, is sent to the next address.
      continue;
    }
    if (status == 304) co_return Response{NotModified{}};
    if (status >= 200 && status <= 299) {
      model::Validators got{header_string(answer->headers, "etag"), header_string(answer->headers, "last-modified")};
      std::optional<url::Url> moved_to;
      // Set only when at least one redirect was taken and all were permanent: 301 then 302 gives
      // none.
      if (n > 0 && permanent) moved_to = current;
      co_return Response{Page{std::move(current), std::move(moved_to), std::move(got), std::move(answer->body)}};
    }
    if (status == 429 || status == 503)
      co_return core::unexpected(FetchError{FetchError::RetryLater{retry_after(answer->headers, now)}});
    co_return core::unexpected(FetchError{FetchError::Http{code}});
  }
  co_return core::unexpected(FetchError{FetchError::TooManyRedirects{}});
}

asio::awaitable<core::Result<Fetched, FetchError>> Fetcher::fetch(url::Url url, model::Validators validators,
                                                                  core::Instant now) const {
  auto got = co_await get(std::move(url), std::move(validators), now);
  co_return co_await parse(std::move(got), now);
}

asio::awaitable<core::Result<Fetched, FetchError>> Fetcher::parse(core::Result<Response, FetchError> got,
                                                                  core::Instant now) const {
  auto shared = shared_;  // `this` may be gone by the time the parse is started
  if (!got) co_return core::unexpected(std::move(got).error());
  if (std::holds_alternative<NotModified>(*got)) co_return Fetched{NotModified{}};
  Page page = std::get<Page>(std::move(*got));

  std::optional<core::Result<core::ParsedFeed, core::parse::ParseError>> parsed;
  std::string task_failure;
  try {
    // The lambda captures `page` by reference. This holds because `page` lives in this coroutine
    // frame until the co_await below resumes.
    auto parse = [&page, now] { return core::parse::parse(page.body, page.url, now); };
    parsed.emplace(co_await blocking::run_blocking(*shared->blocking, std::move(parse)));
  } catch (const std::exception& e) {
    task_failure = e.what();
  } catch (...) {
    task_failure = "the parse task failed";
  }
  if (!parsed) co_return core::unexpected(FetchError{FetchError::Parse{task_failure}});
  if (!*parsed) co_return core::unexpected(FetchError{FetchError::Parse{parsed->error().message()}});
  co_return Fetched{Fetched::Feed{std::move(**parsed), std::move(page.validators), std::move(page.moved_to)}};
}

asio::awaitable<core::Result<Page, FetchError>> Fetcher::fetch_page(url::Url url, core::Instant now) const {
  model::Validators none;  // named: g++ 12 destroys a braced temporary inside co_await twice
  auto got = co_await get(std::move(url), std::move(none), now);
  if (!got) co_return core::unexpected(std::move(got).error());
  // With no validators sent, a 304 is unexpected and is reported as an `Http` error.
  if (std::holds_alternative<NotModified>(*got)) co_return core::unexpected(FetchError{FetchError::Http{304}});
  co_return std::get<Page>(std::move(*got));
}

}  // namespace fetch
