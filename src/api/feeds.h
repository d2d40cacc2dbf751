#pragma once
// The feed routes: subscribe, unsubscribe, the reader's own title, the order of feeds, and
// asking for feeds to be polled now.
#include "api/answer.h"
#include "api/shape.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace api::feeds {

struct Subscribe {
  std::string url;  // a feed or site address, with or without scheme
  std::optional<std::string> folder;
};
struct Title {
  std::optional<std::string> title;  // none clears the reader's title
};
struct Refresh {
  std::optional<std::string> feed;
  std::optional<std::string> folder;
};
struct Position {
  std::optional<std::string> folder;  // none: the feeds outside any folder
  std::uint64_t index = 0;
};

// POST /api/feeds: 201 {slug, title, new_items, ai_folder}. Fetches the address (or the feeds
// its page leads to) without holding the library.
boost::asio::awaitable<Answer> subscribe(AppState state, Subscribe body);
// DELETE /api/feeds/{slug}: 204; the feed's articles go with it.
boost::asio::awaitable<Answer> unsubscribe(AppState state, std::string slug);
// PUT /api/feeds/{slug}/title: 200 {slug}, the feed's slug after the change.
boost::asio::awaitable<Answer> rename(AppState state, std::string slug, Title body);
// PUT /api/feeds/{slug}/position: 204.
boost::asio::awaitable<Answer> move_to(AppState state, std::string slug, Position body);

// POST /api/refresh: 202 {scheduled}; makes the feed, the folder's feeds or every feed due
// now and wakes the poller.
boost::asio::awaitable<Answer> refresh(AppState state, Refresh body);

}  // namespace api::feeds

template <>
struct api::Shape<api::feeds::Subscribe> {
  using S = api::feeds::Subscribe;
  static constexpr std::string_view name = "Subscribe";
  static constexpr auto members =
      std::tuple{api::member("url", &S::url), api::member("folder", &S::folder)};
};
template <>
struct api::Shape<api::feeds::Title> {
  static constexpr std::string_view name = "Title";
  static constexpr auto members = std::tuple{api::member("title", &api::feeds::Title::title)};
};
template <>
struct api::Shape<api::feeds::Refresh> {
  using R = api::feeds::Refresh;
  static constexpr std::string_view name = "Refresh";
  static constexpr auto members =
      std::tuple{api::member("feed", &R::feed), api::member("folder", &R::folder)};
};
template <>
struct api::Shape<api::feeds::Position> {
  using P = api::feeds::Position;
  static constexpr std::string_view name = "Position";
  static constexpr auto members =
      std::tuple{api::member("folder", &P::folder), api::member("index", &P::index)};
};
