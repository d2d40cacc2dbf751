#pragma once
// The article routes: the paged list, opening one article, marking one read or starred, and
// marking a whole list read up to the moment the reader saw it.
#include "api/answer.h"
#include "api/json.h"
#include "api/shape.h"
#include "core/time.h"
#include "db/db.h"
#include "model.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api::items {

inline constexpr std::uint32_t kDefaultPageSize = 50;
inline constexpr std::uint32_t kMaxPageSize = 200;

struct ListQuery {
  std::optional<std::string> feed;
  std::optional<std::string> folder;
  std::optional<bool> starred;
  std::optional<bool> unread;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};

struct Update {
  std::optional<bool> read;
  std::optional<bool> starred;
};

struct MarkRead {
  std::optional<std::string> feed;
  std::optional<std::string> folder;
  std::optional<bool> starred;
  core::Instant seen_until;
};

// GET /api/items: 200 {items, next_cursor}, newest first.
boost::asio::awaitable<Answer> list(AppState state, ListQuery query);
// GET /api/feeds/{feed}/items/{item}: 200 with the article and its content; marks nothing.
boost::asio::awaitable<Answer> open(AppState state, std::string feed, std::string item);
// PATCH /api/feeds/{feed}/items/{item}: 204; read first, then starred.
boost::asio::awaitable<Answer> update(AppState state, std::string feed, std::string item,
                                      Update body);
// POST /api/items/mark-read: 200 {marked}.
boost::asio::awaitable<Answer> mark_read(AppState state, MarkRead body);

// The selectors as one scope: none is All, `starred` true alone is Starred, a feed or a folder
// slug alone is looked up (404 when it names nothing); any other mix is 400, before any lookup.
// Blocking.
core::Result<model::ItemScope, ApiError> scope(const db::Db& db,
                                               const std::optional<std::string>& feed,
                                               const std::optional<std::string>& folder,
                                               std::optional<bool> starred);

// `api::items::Page`: {items, next_cursor}, the cursor null when no page follows.
std::string page_json(const model::ItemPage& page);

// "{published seconds}_{id}": the place just after that article.
std::string encode_cursor(const model::ItemPosition& at);
std::optional<model::ItemPosition> decode_cursor(std::string_view text);

// An RFC 3339 date and time with "Z" or a numeric offset (lower-case 't' and 'z', a space for
// 'T' and a fraction of any length are accepted too).
std::optional<core::Instant> parse_date_time(std::string_view text);

}  // namespace api::items

template <>
struct api::Shape<api::items::ListQuery> {
  using Q = api::items::ListQuery;
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto members =
      std::tuple{api::member("feed", &Q::feed),     api::member("folder", &Q::folder),
                 api::member("starred", &Q::starred), api::member("unread", &Q::unread),
                 api::member("cursor", &Q::cursor), api::member("limit", &Q::limit)};
};
template <>
struct api::Shape<api::items::Update> {
  using U = api::items::Update;
  static constexpr std::string_view name = "Update";
  static constexpr auto members =
      std::tuple{api::member("read", &U::read), api::member("starred", &U::starred)};
};
template <>
struct api::Shape<api::items::MarkRead> {
  using M = api::items::MarkRead;
  static constexpr std::string_view name = "MarkRead";
  static constexpr auto members =
      std::tuple{api::member("feed", &M::feed), api::member("folder", &M::folder),
                 api::member("starred", &M::starred), api::member("seen_until", &M::seen_until)};
};

template <>
struct api::json::Value<core::Instant> {
  static core::Result<core::Instant, std::string> from(const Node& node);
};
