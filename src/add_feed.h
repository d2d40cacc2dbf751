#pragma once
// Turning what a reader typed into a subscription: fetch the address; when it is a web page
// rather than a feed, try the feeds it announces and then the usual feed paths; store the
// first feed found, in the folder the reader named or the one the AI agent proposes.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/discover.h"
#include "core/feed.h"
#include "core/result.h"
#include "core/time.h"
#include "core/url.h"
#include "db/db.h"
#include "fetch.h"
#include "model.h"
#include "tuko.h"

namespace add_feed {

// The first scheduled fetch of a new feed comes this long after subscribing.
inline constexpr core::Duration FIRST_FETCH_DELAY = core::Duration::seconds(1800);
// Finding the feed (the typed address and every candidate) ends within this, whatever the
// page announces.
inline constexpr core::Duration SUBSCRIBE_BOUND = core::Duration::seconds(60);
// The agent's folder choice counts from this confidence on.
inline constexpr double FOLDER_CONFIDENCE = 0.5;

// The typed text as a web address (discover::parse_input); callers turn a refusal into
// "not a web address: " and the text as typed.
using discover::parse_input;

// Where the new feed goes.
struct FolderChoice {
  struct Given {
    model::FolderId id;
  };
  struct Unfiled {};
  struct Ask {
    tuko::Tuko client;
  };
  std::variant<Given, Unfiled, Ask> kind;
};

struct Added {
  std::string slug;
  std::string title;
  std::uint64_t new_items = 0;
  std::optional<std::string> ai_folder;  // the folder the agent chose, when its answer was taken
};

// {"slug", "title", "new_items", "ai_folder" (null when none)}, in this order.
void to_json(nlohmann::ordered_json& j, const Added& a);

struct AddFeedError {
  struct Fetch {
    fetch::FetchError error;  // fetching the typed address itself failed
  };
  struct NoFeedFound {};
  struct AlreadySubscribed {};
  struct Db {
    db::DbError error;
  };
  std::variant<Fetch, NoFeedFound, AlreadySubscribed, Db> value;

  // AlreadyExists (the feed address is unique) is AlreadySubscribed; the rest is Db.
  static AddFeedError from(db::DbError e);

  // The fetch error's text, "no feed found at this address", "already subscribed to this
  // feed", or the library error's text.
  std::string text() const;
  // The next link of the error chain: the library error's cause, for Db only.
  std::optional<std::string> source() const;
};

// Fetches `address` and subscribes to the feed found there or announced by the page (see the
// file comment). Store calls run on `blocking`; candidates are fetched one after another.
// `now` is the fetch time of the first articles and the base of the first scheduled fetch.
// The fetch in progress when `bound` has passed is cut short, and its error (a time-out) is
// the answer.
boost::asio::awaitable<core::Result<Added, AddFeedError>> add_feed(boost::asio::thread_pool& blocking,
                                                                   fetch::Fetcher fetcher, db::Db db,
                                                                   url::Url address, FolderChoice folder,
                                                                   core::Instant now,
                                                                   core::Duration bound = SUBSCRIBE_BOUND);

// Stores `feed` as fetched from `feed_url`, with its articles, in one transaction; the folder
// as `folder` says (asking the agent through best_fit for Ask).
boost::asio::awaitable<core::Result<Added, AddFeedError>> subscribe(boost::asio::thread_pool& blocking,
                                                                    db::Db db, FolderChoice folder,
                                                                    url::Url feed_url, core::ParsedFeed feed,
                                                                    model::Validators validators,
                                                                    core::Instant now);

// The folder the agent picks for the feed: none without folders (nothing is asked), when the
// question fails (logged), below FOLDER_CONFIDENCE, or when the choice names no folder's slug
// exactly. A library failure is returned.
boost::asio::awaitable<core::Result<std::optional<model::Folder>, db::DbError>> best_fit(
    boost::asio::thread_pool& blocking, db::Db db, tuko::Tuko client, const core::ParsedFeed& feed,
    const url::Url& feed_url);

}  // namespace add_feed
