/*
 * Subscribes a reader to a typed address. add_feed fetches the page under one deadline timer and
 * parses it on the blocking pool as a feed; when that fails it discovers candidate addresses and
 * fetches them one by one until one yields a feed. Both paths end in subscribe, which settles the
 * folder (given, unfiled, or proposed by the agent through best_fit) and stores the feed, its
 * validators and its items in one db call. before races each fetch against the shared timer, so
 * the bound covers the whole search rather than each fetch. Library errors pass through
 * AddFeedError::from.
 */
#include "add_feed.h"

#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "blocking.h"
#include "core/parse.h"
#include "log.h"

namespace add_feed {

namespace asio = boost::asio;

namespace {

// Target for best_fit's warning.
constexpr std::string_view kTarget = "larkspindle::add_feed";

core::Unexpected<AddFeedError> failure(AddFeedError e) { return core::unexpected(std::move(e)); }

// `fetch`, unless `deadline` comes first: then it is cancelled and counts as timed out.
template <class T>
asio::awaitable<core::Result<T, fetch::FetchError>> before(asio::steady_timer& deadline,
                                                          asio::awaitable<core::Result<T, fetch::FetchError>> fetch) {
  using namespace asio::experimental::awaitable_operators;
  // as_tuple delivers the timer's error code as a value, so a cancelled wait does not throw.
  auto wait = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(fetch) || std::move(wait);
  auto first = co_await std::move(race);
  // Index 0 holds the fetch's own result; it is returned whether it succeeded or failed.
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // Any completion of the wait, including one with an error code, counts as a time-out.
  co_return core::unexpected(fetch::FetchError{fetch::FetchError::Timeout{}});
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Added& a) {
  j = nlohmann::ordered_json::object();
  j["slug"] = a.slug;
  j["title"] = a.title;
  j["new_items"] = a.new_items;
  // The key is present even without a folder, with null as its value.
  j["ai_folder"] = a.ai_folder ? nlohmann::ordered_json(*a.ai_folder) : nlohmann::ordered_json(nullptr);
}

AddFeedError AddFeedError::from(db::DbError e) {
  // Only AlreadyExists is mapped; every other kind stays a Db error.
  if (e.is(db::DbError::Kind::AlreadyExists)) return {AlreadySubscribed{}};
  return {Db{std::move(e)}};
}

std::string AddFeedError::text() const {
  struct Visitor {
    std::string operator()(const Fetch& f) const { return f.error.text(); }
    std::string operator()(const NoFeedFound&) const { return "no feed found at this address"; }
    std::string operator()(const AlreadySubscribed&) const { return "already subscribed to this feed"; }
    std::string operator()(const Db& d) const { return d.error.message(); }
  };
  return std::visit(Visitor{}, value);
}

std::optional<std::string> AddFeedError::source() const {
  if (const Db* d = std::get_if<Db>(&value)) return d->error.source();
  return std::nullopt;
}

asio::awaitable<core::Result<Added, AddFeedError>> add_feed(asio::thread_pool& blocking, fetch::Fetcher fetcher,
                                                            db::Db db, url::Url address, FolderChoice folder,
                                                            core::Instant now, core::Duration bound) {
  // One timer for the whole call: the typed address and every candidate share the same expiry,
  // which is bound's seconds plus its nanoseconds.
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              std::chrono::seconds(bound.secs) + std::chrono::nanoseconds(bound.nanos));
  auto fetch_page = before(deadline, fetcher.fetch_page(std::move(address), now));
  auto fetched = co_await std::move(fetch_page);
  if (!fetched) co_return failure({AddFeedError::Fetch{std::move(fetched).error()}});
  fetch::Page page = std::move(*fetched);

  // The address itself is a feed: subscribe under its final address, redirects and all.
  auto parse_job = [&page, now] { return core::parse::parse(page.body, page.url, now); };
  // The job holds page by reference, which stays valid because the coroutine waits for the job to
  // finish.
  auto parsed = co_await blocking::run_blocking(blocking, std::move(parse_job));
  // A parse failure is not reported; the page is then treated as a web page.
  if (parsed) {
    auto op = subscribe(blocking, std::move(db), std::move(folder), page.url, std::move(*parsed),
                        std::move(page.validators), now);
    co_return co_await std::move(op);
  }

  // A web page: its announced feeds, then the usual paths, the first feed wins. What went
  // wrong with a candidate is never reported; it only moves on to the next.
  auto find_job = [&page] { return discover::candidates(page.body, page.url); };
  std::vector<url::Url> candidates = co_await blocking::run_blocking(blocking, std::move(find_job));
  // The body is no longer needed once the candidates are found, so its memory is released.
  page.body = std::string();
  // Empty validators, so each candidate is fetched without conditions.
  const model::Validators none;  // named: g++ 12 mishandles aggregate temporaries in co_await
  for (url::Url& candidate : candidates) {
    auto fetch = before(deadline, fetcher.fetch(candidate, none, now));
    auto got = co_await std::move(fetch);
    // A time-out ends the search only when the shared deadline has really passed. A time-out the
    // fetcher reports on its own before then only skips that candidate.
    if (!got && std::holds_alternative<fetch::FetchError::Timeout>(got.error().value) &&
        deadline.expiry() <= std::chrono::steady_clock::now())
      co_return failure({AddFeedError::Fetch{std::move(got).error()}});
    if (!got) continue;
    // Any other outcome than a feed moves on to the next candidate.
    auto* found = std::get_if<fetch::Fetched::Feed>(&got->value);
    if (!found) continue;  // not modified, though nothing was asked conditionally
    // A feed without its own site address gets the page the reader typed, after redirects.
    if (!found->feed.site_url) found->feed.site_url = page.url;
    // Stored under the address as listed, not the one it may redirect to.
    auto op = subscribe(blocking, std::move(db), std::move(folder), std::move(candidate), std::move(found->feed),
                        std::move(found->validators), now);
    co_return co_await std::move(op);
  }
  // Reached when there were no candidates or none gave a feed.
  co_return failure({AddFeedError::NoFeedFound{}});
}

asio::awaitable<core::Result<Added, AddFeedError>> subscribe(asio::thread_pool& blocking, db::Db db,
                                                             FolderChoice folder, url::Url feed_url,
                                                             core::ParsedFeed feed, model::Validators validators,
                                                             core::Instant now) {
  // Both stay empty for Unfiled and when the agent's answer is not taken, so the feed is stored
  // without a folder.
  std::optional<model::FolderId> folder_id;
  std::optional<std::string> ai_folder;
  if (const auto* given = std::get_if<FolderChoice::Given>(&folder.kind)) {
    folder_id = given->id;
  } else if (auto* ask = std::get_if<FolderChoice::Ask>(&folder.kind)) {
    auto op = best_fit(blocking, db, ask->client, feed, feed_url);
    auto fit = co_await std::move(op);
    // Only a library error from reading the sidebar ends the call; agent failures reach here as no
    // folder.
    if (!fit) co_return failure(AddFeedError::from(std::move(fit).error()));
    if (*fit) {
      folder_id = (*fit)->id;
      // The agent's folder is reported only when its choice was taken.
      ai_folder = std::move((*fit)->slug);
    }
  }

  // The title is copied because feed is passed whole to db.subscribe and its title is moved into
  // the result afterwards.
  model::NewFeed row{.folder_id = folder_id, .url = std::move(feed_url), .title = feed.title, .site_url = feed.site_url};
  // The first scheduled fetch is now plus FIRST_FETCH_DELAY (1800 seconds). The job captures by
  // reference, which is valid while it is awaited.
  auto store_job = [&] { return db.subscribe(row, validators, feed, now, now + FIRST_FETCH_DELAY); };
  auto stored = co_await blocking::run_blocking(blocking, std::move(store_job));
  // A feed address already stored comes back as AlreadySubscribed through from.
  if (!stored) co_return failure(AddFeedError::from(std::move(stored).error()));
  // first is the stored feed, which carries the slug; second is the number of articles stored.
  co_return Added{.slug = std::move(stored->first.slug),
                  .title = std::move(feed.title),
                  .new_items = stored->second,
                  .ai_folder = std::move(ai_folder)};
}

asio::awaitable<core::Result<std::optional<model::Folder>, db::DbError>> best_fit(
    asio::thread_pool& blocking, db::Db db, tuko::Tuko client, const core::ParsedFeed& feed,
    const url::Url& feed_url) {
  auto sidebar_job = [&db] { return db.sidebar(); };
  auto sidebar = co_await blocking::run_blocking(blocking, std::move(sidebar_job));
  if (!sidebar) co_return core::unexpected(std::move(sidebar).error());
  const std::vector<model::SidebarFolder>& folders = sidebar->folders;
  // Without folders the agent is not asked at all.
  if (folders.empty()) co_return std::nullopt;

  auto op = client.pick_folder(folders, feed, feed_url.href());
  auto answer = co_await std::move(op);
  if (!answer) {
    // A failed question is logged and treated as no choice, never as an error.
    logging::warn(kTarget, "could not ask Tuko for a folder", {{"error", answer.error().text()}});
    co_return std::nullopt;
  }
  // The negated form also rejects a NaN confidence: 0.5 passes, 0.49 does not.
  if (!(answer->confidence >= FOLDER_CONFIDENCE)) co_return std::nullopt;
  // The choice must equal a slug exactly; there is no case folding or partial match.
  for (const model::SidebarFolder& f : folders)
    if (f.folder.slug == answer->choice) co_return f.folder;
  co_return std::nullopt;  // "~none", or a key that is no folder's slug
}

}  // namespace add_feed
