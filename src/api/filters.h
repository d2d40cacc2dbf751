#pragma once
// A feed's filter texts: read them, or replace them and let a background task bring the feed's
// saved articles in line.
#include "api/answer.h"
#include "api/shape.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace api::filters {

struct NewFilters {
  std::optional<std::string> wanted;
  std::optional<std::string> unwanted;
};

// GET /api/feeds/{slug}/filters: 200 {wanted, unwanted}, the texts exactly as stored.
boost::asio::awaitable<Answer> show(AppState state, std::string slug);

// PUT /api/feeds/{slug}/filters: 204 at once. New texts (trimmed; blank is none) are stored,
// then a background task shows every article again (no texts left) or has them judged again
// (with an AI client), and announces feed_filtered. Unchanged texts change nothing.
boost::asio::awaitable<Answer> save(AppState state, std::string slug, NewFilters body);

}  // namespace api::filters

template <>
struct api::Shape<api::filters::NewFilters> {
  using F = api::filters::NewFilters;
  static constexpr std::string_view name = "NewFilters";
  static constexpr auto members =
      std::tuple{api::member("wanted", &F::wanted), api::member("unwanted", &F::unwanted)};
};
