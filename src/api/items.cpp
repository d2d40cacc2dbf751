#include "api/items.h"

#include "api/json_writer.h"

#include <algorithm>
#include <charconv>

namespace asio = boost::asio;

namespace api::items {
namespace {

// The instants that the cursor may name: years -262143 to 262142.
constexpr std::int64_t kFirstSecond = -8334601228800;
constexpr std::int64_t kLastSecond = 8210266876799;

// Optional '+' or '-', then one digit or more and nothing else, within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Read as unsigned so that the most negative value, with no positive twin, fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::uint64_t(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -std::int64_t(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return std::int64_t(magnitude);
}

std::optional<unsigned> fixed_digits(std::string_view s, std::size_t& i, std::size_t n) {
  if (i + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  i += n;
  return v;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<core::Instant> parse_date_time(std::string_view s) {
  std::size_t i = 0;
  auto year = fixed_digits(s, i, 4);
  if (!year || !expect(s, i, '-')) return std::nullopt;
  auto month = fixed_digits(s, i, 2);
  if (!month || *month < 1 || *month > 12 || !expect(s, i, '-')) return std::nullopt;
  auto day = fixed_digits(s, i, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  auto hour = fixed_digits(s, i, 2);
  if (!hour || *hour > 23 || !expect(s, i, ':')) return std::nullopt;
  auto minute = fixed_digits(s, i, 2);
  if (!minute || *minute > 59 || !expect(s, i, ':')) return std::nullopt;
  auto second = fixed_digits(s, i, 2);
  if (!second || *second > 60) return std::nullopt;  // 60: a leap second
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += std::uint32_t(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool east = s[i] == '+';
    ++i;
    auto oh = fixed_digits(s, i, 2);
    if (!oh || *oh > 23 || !expect(s, i, ':')) return std::nullopt;
    auto om = fixed_digits(s, i, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = (east ? 1 : -1) * std::int64_t(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t secs = core::days_from_civil(*year, *month, *day) * 86400 +
                            std::int64_t(*hour) * 3600 + std::int64_t(*minute) * 60 +
                            std::int64_t(*second) - offset;
  return core::Instant{secs, nanos};
}

std::string page_json(const model::ItemPage& page) {
  const auto opt_time = [](JsonWriter& w, const std::optional<core::Instant>& t) {
    if (t) w.string(core::format_rfc3339(*t)); else w.null();
  };
  JsonWriter w(1024 * (page.items.size() + 1));
  w.begin_object();
  w.key("items").begin_array();
  for (const auto& s : page.items) {
    w.begin_object();
    w.key("slug").string(s.slug);
    w.key("feed_slug").string(s.feed_slug);
    w.key("feed_title").string(s.feed_title);
    w.key("url");
    if (s.url) w.string(s.url->href()); else w.null();
    w.key("title").string_or_null(s.title);
    w.key("author").string_or_null(s.author);
    w.key("summary").string_or_null(s.summary);
    w.key("published_at").string(core::format_rfc3339(s.published_at));
    w.key("fetched_at").string(core::format_rfc3339(s.fetched_at));
    w.key("read_at");
    opt_time(w, s.read_at);
    w.key("starred_at");
    opt_time(w, s.starred_at);
    w.end_object();
  }
  w.end_array();
  w.key("next_cursor");
  if (page.next) w.string(encode_cursor(*page.next)); else w.null();
  w.end_object();
  return std::move(w).take();
}

std::string encode_cursor(const model::ItemPosition& at) {
  return std::to_string(db::ts(at.published_at)) + "_" + std::to_string(at.id.value);
}

std::optional<model::ItemPosition> decode_cursor(std::string_view text) {
  const auto underscore = text.find('_');
  if (underscore == text.npos) return std::nullopt;
  auto secs = signed_decimal(text.substr(0, underscore));
  auto id = signed_decimal(text.substr(underscore + 1));
  if (!secs || !id || *secs < kFirstSecond || *secs > kLastSecond) return std::nullopt;
  return model::ItemPosition{core::Instant{*secs, 0}, model::ItemId(*id)};
}

core::Result<model::ItemScope, ApiError> scope(const db::Db& db,
                                               const std::optional<std::string>& feed,
                                               const std::optional<std::string>& folder,
                                               std::optional<bool> starred) {
  using S = model::ItemScope;
  const bool star = starred.value_or(false);
  if (int(feed.has_value()) + int(folder.has_value()) + int(star) > 1)
    return core::unexpected(ApiError::bad_request("choose one of feed, folder or starred"));
  if (feed) {
    auto id = db.feed_id(*feed);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    return S{S::Feed{*id}};
  }
  if (folder) {
    auto id = db.folder_id(*folder);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    return S{S::Folder{*id}};
  }
  if (star) return S{S::Starred{}};
  return S{S::All{}};
}

asio::awaitable<Answer> list(AppState state, ListQuery query) {
  auto job = [db = state.db, q = std::move(query)]() -> Answer {
    auto sc = scope(db, q.feed, q.folder, q.starred);
    if (!sc) return core::unexpected(std::move(sc).error());
    std::optional<model::ItemPosition> after;
    if (q.cursor) {
      after = decode_cursor(*q.cursor);
      if (!after) return core::unexpected(ApiError::bad_request("invalid cursor: " + *q.cursor));
    }
    const auto size = std::clamp(q.limit.value_or(kDefaultPageSize), 1u, kMaxPageSize);
    auto page = db.list_items(*sc, q.unread.value_or(false), after, size);
    if (!page) return core::unexpected(ApiError::from(page.error()));
    return json_answer(200, page_json(*page));
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> open(AppState state, std::string feed, std::string item) {
  auto job = [db = state.db, feed = std::move(feed), item = std::move(item)]() -> Answer {
    auto id = db.item_id(feed, item);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    auto got = db.get_item(*id);
    if (!got) return core::unexpected(ApiError::from(got.error()));
    return json_answer(200, nlohmann::ordered_json(*got));
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> update(AppState state, std::string feed, std::string item, Update body) {
  auto job = [db = state.db, feed = std::move(feed), item = std::move(item), body]() -> Answer {
    auto id = db.item_id(feed, item);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    // One transaction: a failure, or a kill, between the two marks leaves neither applied.
    if (auto r = db.set_marks(*id, body.read, body.starred); !r)
      return core::unexpected(ApiError::from(r.error()));
    return empty_answer(204);
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> mark_read(AppState state, MarkRead body) {
  auto job = [db = state.db, b = std::move(body)]() -> Answer {
    auto sc = scope(db, b.feed, b.folder, b.starred);
    if (!sc) return core::unexpected(std::move(sc).error());
    auto marked = db.mark_read(*sc, b.seen_until);
    if (!marked) return core::unexpected(ApiError::from(marked.error()));
    return json_answer(200, nlohmann::ordered_json{{"marked", *marked}});
  };
  co_return co_await store(state, std::move(job));
}

}  // namespace api::items

core::Result<core::Instant, std::string> api::json::Value<core::Instant>::from(const Node& node) {
  constexpr std::string_view kExpected = ", expected an RFC 3339 date and time";
  if (node.type != Node::Type::string)
    return core::unexpected("invalid type: " + describe(node) + std::string(kExpected));
  auto t = api::items::parse_date_time(node.text);
  if (!t) return core::unexpected("invalid value: " + describe(node) + std::string(kExpected));
  return *t;
}
