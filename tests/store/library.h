#pragma once
// An open library in a temporary folder, with short ways to add feeds and articles.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "store_fixture.h"

namespace model {
template <class Tag>
void PrintTo(const Id<Tag>& id, std::ostream* os) {
  *os << "#" << id.value;
}
}  // namespace model

namespace store_test {

inline core::Instant at(std::int64_t secs, std::uint32_t nanos = 0) { return {secs, nanos}; }

inline url::Url address(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u) throw std::runtime_error("test address does not parse: " + std::string(text));
  return *u;
}

// The value of a store call that the test needs to go on.
template <class T>
T must(core::Result<T, db::DbError> r) {
  if (!r) throw std::runtime_error("store call failed: " + r.error().message());
  return std::move(r).value();
}
inline void must(core::Result<void, db::DbError> r) {
  if (!r) throw std::runtime_error("store call failed: " + r.error().message());
}

inline core::NewItem article(std::string guid, std::optional<std::string> title,
                             std::int64_t published) {
  return core::NewItem{
      .guid = std::move(guid), .title = std::move(title), .published_at = at(published)};
}

inline core::ParsedFeed document(std::vector<core::NewItem> items, std::string title = "Feed") {
  return core::ParsedFeed{.title = std::move(title), .items = std::move(items)};
}

class Library : public ::testing::Test {
 public:
  TempDir dir;
  db::Db db = must(db::Db::open(dir.file("library.db")));

  // A feed at a fresh address, first due at `due`.
  model::Feed add_feed(const std::string& title, std::optional<model::FolderId> folder = {},
                       std::int64_t due = 1000) {
    std::string url = "https://example.com/feed/" + std::to_string(++feeds_made_);
    return must(db.insert_feed(model::NewFeed{folder, address(url), title, std::nullopt}, at(due)));
  }

  // Stores a fetched document as the poller would; gives the number of new articles.
  std::uint64_t store(model::FeedId feed, const core::ParsedFeed& doc, std::int64_t now = 5000) {
    model::FetchRecord record{model::FetchRecord::Fetched{{}, doc}};
    return must(db.record_fetch(feed, record, at(now), at(now + 600)));
  }

  model::ItemId id_of(model::FeedId feed, const std::string& guid) {
    return model::ItemId{scalar(db, "SELECT id FROM items WHERE feed_id = " +
                                        std::to_string(feed.value) + " AND guid = '" + guid + "'")};
  }

  std::string text(const std::string& sql) { return store_test::text(db, sql); }

 private:
  int feeds_made_ = 0;
};

}  // namespace store_test
