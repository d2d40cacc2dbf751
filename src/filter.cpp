/*
 * Normalises a feed's filter texts (Unicode White_Space trimmed, blank meaning absent) and writes
 * them as JSON, then judges articles against those filters with the tuko agent. `rejected_new`
 * judges a fetch's new items one after another and lists those to reject. `reapply` re-judges
 * every stored judgeable article concurrently: a permit channel bounds how many run at once, a
 * results channel collects their outcomes, and one store call writes the hidden and shown lists.
 * `filters_changed` chooses between showing everything and `reapply`, then announces the counts.
 * Every store call runs on the blocking pool.
 */
#include "filter.h"

#include <exception>
#include <memory>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.h"
#include "db/db.h"
#include "log.h"
#include "tuko.h"

namespace filter {

namespace {

// Length of the White_Space code point that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // `b(k)` reads `s[i + k]` unchecked, so each multi-byte test checks `left` first, and `i` must
  // be below `s.size()`. A sequence cut short by the end of the text gives 0.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (left >= 3 && c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Start of the White_Space code point that ends at s[end - 1], or npos.
std::size_t space_before(std::string_view s, std::size_t end) {
  // A match needs the code point found at `end - len` to be exactly `len` bytes long. For a text
  // ending in a three-byte space, lengths 1 and 2 start on continuation bytes and give 0, so `end
  // - 3` is returned.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return end - len;
  }
  return std::string_view::npos;
}

std::optional<std::string> trimmed(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t at = space_before(s, end);
    // Stopping at `begin` keeps the backward scan from re-reading the leading whitespace already
    // skipped.
    if (at == std::string_view::npos || at < begin) break;
    end = at;
  }
  // Empty or all-whitespace text becomes no filter at all.
  if (begin == end) return std::nullopt;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

// Both texts pass through `trimmed`, so a Filters never holds a blank string.
Filters Filters::make(std::optional<std::string> wanted, std::optional<std::string> unwanted) {
  return Filters{trimmed(std::move(wanted)), trimmed(std::move(unwanted))};
}

// Both keys are always written, wanted before unwanted, with null for an absent text.
void to_json(nlohmann::ordered_json& j, const Filters& f) {
  j = nlohmann::ordered_json::object();
  j["wanted"] = f.wanted ? nlohmann::ordered_json(*f.wanted) : nlohmann::ordered_json(nullptr);
  j["unwanted"] =
      f.unwanted ? nlohmann::ordered_json(*f.unwanted) : nlohmann::ordered_json(nullptr);
}

}  // namespace filter

// Judging articles. (Below the texts: the part that needs the store and the agent.)

namespace filter {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "larkspindle::filter";
// Target for the warnings of `filters_changed`.
constexpr std::string_view kChangedTarget = "larkspindle::api::filters";

// The text of an exception that escaped a judging task.
struct TaskFailed {
  std::string text;
};

// What one re-judging task hands back; default-constructible for co_spawn's handler.
struct Judged {
  std::string guid;
  // true keeps the article shown, and false hides it.
  std::variant<bool, tuko::TukoError, TaskFailed> outcome;
};

// The articles and what every task reads of them, shared read-only.
struct Pass {
  Filters filters;
  std::string title;
  std::vector<model::SavedArticle> articles;
};

using Permits = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, Judged)>;

// Gives the permit back when the task ends, however it ends.
struct Permit {
  // The channel acts as a counting semaphore: `async_send` takes a slot and `try_receive` frees
  // one.
  std::shared_ptr<Permits> permits;
  // Runs on normal return, on an agent error and on an exception alike, so slots are never lost.
  ~Permit() {
    permits->try_receive([](boost::system::error_code) {});
  }
};

asio::awaitable<Judged> judge_saved(std::shared_ptr<const Pass> pass, std::size_t index, tuko::Tuko tuko,
                                    std::shared_ptr<Permits> permits) {
  // Suspends while REAPPLY_IN_FLIGHT slots are taken.
  co_await permits->async_send(boost::system::error_code{}, asio::use_awaitable);
  // Built right after the slot is taken, so nothing between the two can leak it.
  Permit held{permits};
  const auto& article = pass->articles[index];
  auto verdict = co_await tuko.judge(pass->filters, pass->title, article.title, article.summary);
  if (!verdict) co_return Judged{article.guid, std::move(verdict).error()};
  co_return Judged{article.guid, *verdict};
}

}  // namespace

asio::awaitable<core::Result<std::vector<std::string>, db::DbError>> rejected_new(
    asio::thread_pool& blocking, db::Db db, std::optional<tuko::Tuko> tuko, const model::Feed& feed,
    const core::ParsedFeed& parsed) {
  using Out = std::vector<std::string>;
  // With no agent or no filters, nothing is rejected.
  if (!tuko) co_return Out{};
  auto read_filters = [db, id = feed.id] { return db.filters(id); };
  auto filters = co_await blocking::run_blocking(blocking, std::move(read_filters));
  if (!filters) co_return core::unexpected(std::move(filters).error());
  if (filters->empty()) co_return Out{};
  auto read_known = [db, id = feed.id] { return db.known_guids(id); };
  auto known = co_await blocking::run_blocking(blocking, std::move(read_known));
  if (!known) co_return core::unexpected(std::move(known).error());

  Out rejected;
  for (const core::NewItem& item : parsed.items) {
    // A guid repeated in the document is stored once, as its first entry: judge that one only.
    if (!known->insert(item.guid).second) continue;
    // One question at a time, in document order.
    auto verdict = co_await tuko->judge(*filters, parsed.title, item.title, item.summary);
    if (verdict) {
      if (!*verdict) rejected.push_back(item.guid);
      continue;
    }
    // A refused key stops judging; the remaining items, like those whose check failed, are not
    // rejected.
    if (verdict.error().is_key_refused()) break;
    logging::warn(kTarget, "could not check an article against the feed's filters",
                  {{"error", verdict.error().text()}, {"feed", feed.url.href()}});
  }
  co_return rejected;
}

asio::awaitable<core::Result<Counts, db::DbError>> reapply(asio::thread_pool& blocking, db::Db db, tuko::Tuko tuko,
                                                           model::FeedId feed) {
  // The stored texts, not the ones the caller started with: a later change may have won.
  auto read_filters = [db, feed] { return db.filters(feed); };
  auto filters = co_await blocking::run_blocking(blocking, std::move(read_filters));
  if (!filters) co_return core::unexpected(std::move(filters).error());
  // No filters means nothing to judge: every article is shown and none is hidden.
  if (filters->empty()) {
    auto show = [db, feed] { return db.show_all(feed); };
    auto shown = co_await blocking::run_blocking(blocking, std::move(show));
    if (!shown) co_return core::unexpected(std::move(shown).error());
    co_return Counts{0, *shown};
  }
  auto read_articles = [db, feed] { return db.judgeable_articles(feed); };
  auto judgeable = co_await blocking::run_blocking(blocking, std::move(read_articles));
  if (!judgeable) co_return core::unexpected(std::move(judgeable).error());

  auto pass = std::make_shared<Pass>();
  pass->filters = std::move(*filters);
  pass->title = std::move(judgeable->first);
  pass->articles = std::move(judgeable->second);
  // With no articles, both loops below are skipped and `set_hidden` gets two empty lists.
  const std::size_t count = pass->articles.size();

  // Every article gets its task at once; the permits keep REAPPLY_IN_FLIGHT questions out.
  auto ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<Permits>(ex, REAPPLY_IN_FLIGHT);
  auto results = std::make_shared<Results>(ex, count);
  for (std::size_t i = 0; i < count; ++i) {
    // On an exception `judged` arrives default-constructed, so the guid is captured here to
    // rebuild it.
    auto done = [results, guid = pass->articles[i].guid](std::exception_ptr failure, Judged judged) {
      if (failure) {
        std::string text = "unknown failure";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        judged = Judged{guid, TaskFailed{std::move(text)}};
      }
      // Room for every task's result, so this never fails.
      results->try_send(boost::system::error_code{}, std::move(judged));
    };
    // Each task shares `pass` and `permits` and holds its own copy of `tuko`.
    asio::co_spawn(ex, judge_saved(pass, i, tuko, permits), std::move(done));
  }

  std::vector<std::string> hide, show;
  // Exactly `count` results are awaited, in the order the tasks finish, not in article order.
  for (std::size_t i = 0; i < count; ++i) {
    Judged judged = co_await results->async_receive(asio::use_awaitable);
    // Articles whose check failed go into neither list.
    if (const bool* keep = std::get_if<bool>(&judged.outcome)) {
      (*keep ? show : hide).push_back(std::move(judged.guid));
    } else if (const auto* error = std::get_if<tuko::TukoError>(&judged.outcome)) {
      logging::warn(kTarget, "could not check a saved article against the feed's filters",
                    {{"error", error->text()}});
    } else {
      logging::error(kTarget, "filter check task failed",
                     {{"error", std::get<TaskFailed>(judged.outcome).text}});
    }
  }

  auto apply = [db, feed, hide = std::move(hide), show = std::move(show)] {
    return db.set_hidden(feed, hide, show);
  };
  co_return co_await blocking::run_blocking(blocking, std::move(apply));
}

asio::awaitable<void> filters_changed(asio::thread_pool& blocking, db::Db db, Announce announce, model::FeedId feed,
                                      std::string slug, Filters changed, std::optional<tuko::Tuko> tuko) {
  core::Result<Counts, db::DbError> counts = Counts{0, 0};
  if (changed.empty()) {
    auto show = [db, feed] { return db.show_all(feed); };
    auto shown = co_await blocking::run_blocking(blocking, std::move(show));
    if (shown) {
      counts = Counts{0, *shown};
    } else {
      counts = core::unexpected(std::move(shown).error());
    }
  } else if (!tuko) {
    co_return;  // nobody to judge: nothing changes, nothing is said
  } else {
    // `reapply` rereads the stored filters rather than using `changed`.
    counts = co_await reapply(blocking, std::move(db), std::move(*tuko), feed);
  }
  // A failure is only logged, and nothing is announced.
  if (!counts) {
    logging::warn(kChangedTarget, "could not apply changed filters to saved articles",
                  {{"error", counts.error().message()}});
    co_return;
  }
  // The counts are passed on in the order `Counts` holds them, after the slug.
  announce(poller::FeedFiltered{std::move(slug), counts->first, counts->second});
}

}  // namespace filter
