#pragma once
// A feed's filter texts (the reader's own words for what they want and do not want from it),
// and the judging of its articles against them by the AI agent: new articles of a fetch one
// at a time, and the stored ones again after the texts changed. A judged-out article is hidden,
// never deleted; a starred one is never judged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/feed.h"
#include "core/result.h"
#include "model.h"
#include "poller/event.h"

// Declared only: db/db.h includes this header for Filters.
namespace db {
class Db;
class DbError;
}  // namespace db
namespace tuko {
class Tuko;
}  // namespace tuko

namespace filter {

struct Filters {
  std::optional<std::string> wanted;
  std::optional<std::string> unwanted;

  // Trims Unicode white space from both ends of each text; a text left empty becomes none.
  // (The store reads stored texts as they are, without passing them through here.)
  static Filters make(std::optional<std::string> wanted, std::optional<std::string> unwanted);

  // Both texts absent: the feed is not filtered.
  bool empty() const { return !wanted && !unwanted; }
  friend bool operator==(const Filters&, const Filters&) = default;
};

// {"wanted": string|null, "unwanted": string|null}, in this order.
void to_json(nlohmann::ordered_json& j, const Filters& f);

// Library calls run on `blocking`; `feed` and `parsed` must live until the call is awaited.

// The guids of the fetch's new articles (those not stored for the feed yet) that the feed's
// filters reject, judged one at a time in document order. Nothing without a client or without
// filter texts. A refused key stops the judging; any other failure of the agent leaves that
// article visible (warned) and goes on.
boost::asio::awaitable<core::Result<std::vector<std::string>, db::DbError>> rejected_new(
    boost::asio::thread_pool& blocking, db::Db db, std::optional<tuko::Tuko> tuko,
    const model::Feed& feed, const core::ParsedFeed& parsed);

// (hidden, shown): how many articles this pass newly hid and newly showed.
using Counts = std::pair<std::uint64_t, std::uint64_t>;

// Judges the feed's unstarred articles again against its stored filters, at most
// REAPPLY_IN_FLIGHT questions at once, then applies every verdict in one transaction. An
// article whose judgement fails stays as it was. Without stored texts every article is shown.
inline constexpr std::size_t REAPPLY_IN_FLIGHT = 4;
boost::asio::awaitable<core::Result<Counts, db::DbError>> reapply(boost::asio::thread_pool& blocking,
                                                                  db::Db db, tuko::Tuko tuko,
                                                                  model::FeedId feed);

// How the filters-changed task announces its outcome (the poller handle's announce).
using Announce = std::function<void(poller::PollerEvent)>;

// Run detached after the filters route stored the changed filters `changed` of the feed: shows every
// article when both texts are gone, else re-judges with `tuko` (nothing at all without one),
// and announces feed_filtered with the counts; a library failure is logged instead.
boost::asio::awaitable<void> filters_changed(boost::asio::thread_pool& blocking, db::Db db,
                                             Announce announce, model::FeedId feed,
                                             std::string slug, Filters changed,
                                             std::optional<tuko::Tuko> tuko);

}  // namespace filter
