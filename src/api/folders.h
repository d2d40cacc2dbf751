#pragma once
// The sidebar summary and the folder routes: create, rename, delete, reorder.
#include "api/answer.h"
#include "api/shape.h"
#include "model.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace api::folders {

// Used exactly as sent: not trimmed, any length, empty allowed.
struct Name {
  std::string name;
};
struct Position {
  std::uint64_t index = 0;  // 0-based place among all folders
};

// GET /api/sidebar: 200 {total_unread, total_starred, folders, uncategorized}.
boost::asio::awaitable<Answer> sidebar(AppState state);
// POST /api/folders: 201 {slug, name}; a name already taken is 409 "already exists".
boost::asio::awaitable<Answer> create(AppState state, Name body);
// PATCH /api/folders/{slug}: 200 {slug} with the slug after the rename.
boost::asio::awaitable<Answer> rename(AppState state, std::string slug, Name body);
// DELETE /api/folders/{slug}: 204; its feeds stay, outside any folder.
boost::asio::awaitable<Answer> remove(AppState state, std::string slug);
// PUT /api/folders/{slug}/position: 204.
boost::asio::awaitable<Answer> move_to(AppState state, std::string slug, Position body);

// The sidebar's JSON: each folder {slug, name, unread, feeds}, its unread the sum of its feeds'.
std::string sidebar_json(const model::Sidebar& sidebar);

}  // namespace api::folders

template <>
struct api::Shape<api::folders::Name> {
  static constexpr std::string_view name = "Name";
  static constexpr auto members = std::tuple{api::member("name", &api::folders::Name::name)};
};
template <>
struct api::Shape<api::folders::Position> {
  static constexpr std::string_view name = "Position";
  static constexpr auto members = std::tuple{api::member("index", &api::folders::Position::index)};
};
