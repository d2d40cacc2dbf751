#include "api/folders.h"

namespace asio = boost::asio;

namespace api::folders {

nlohmann::ordered_json sidebar_json(const model::Sidebar& sidebar) {
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : sidebar.folders) {
    std::uint32_t unread = 0;
    for (const auto& feed : f.feeds) unread += feed.unread;
    nlohmann::ordered_json j;
    j["slug"] = f.folder.slug;
    j["name"] = f.folder.name;
    j["unread"] = unread;
    j["feeds"] = f.feeds;
    folders.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["total_unread"] = sidebar.total_unread();
  out["total_starred"] = sidebar.starred;
  out["folders"] = std::move(folders);
  out["uncategorized"] = sidebar.uncategorized;
  return out;
}

asio::awaitable<Answer> sidebar(AppState state) {
  auto job = [db = state.db] { return db.sidebar(); };
  auto s = co_await store(state, std::move(job));
  if (!s) co_return core::unexpected(ApiError::from(s.error()));
  co_return json_answer(200, sidebar_json(*s));
}

asio::awaitable<Answer> create(AppState state, Name body) {
  auto job = [db = state.db, name = std::move(body.name)] { return db.create_folder(name); };
  auto folder = co_await store(state, std::move(job));
  if (!folder) co_return core::unexpected(ApiError::from(folder.error()));
  co_return json_answer(201, nlohmann::ordered_json(*folder));
}

asio::awaitable<Answer> rename(AppState state, std::string slug, Name body) {
  auto job = [db = state.db, slug = std::move(slug), name = std::move(body.name)]()
      -> core::Result<std::string, db::DbError> {
    auto id = db.folder_id(slug);
    if (!id) return core::unexpected(std::move(id).error());
    return db.rename_folder(*id, name);
  };
  auto renamed = co_await store(state, std::move(job));
  if (!renamed) co_return core::unexpected(ApiError::from(renamed.error()));
  co_return json_answer(200, renamed_json(*renamed));
}

asio::awaitable<Answer> remove(AppState state, std::string slug) {
  auto job = [db = state.db, slug = std::move(slug)]() -> core::Result<void, db::DbError> {
    auto id = db.folder_id(slug);
    if (!id) return core::unexpected(std::move(id).error());
    return db.delete_folder(*id);
  };
  auto done = co_await store(state, std::move(job));
  if (!done) co_return core::unexpected(ApiError::from(done.error()));
  co_return empty_answer(204);
}

asio::awaitable<Answer> move_to(AppState state, std::string slug, Position body) {
  auto job = [db = state.db, slug = std::move(slug), index = body.index]()
      -> core::Result<void, db::DbError> {
    auto id = db.folder_id(slug);
    if (!id) return core::unexpected(std::move(id).error());
    return db.move_folder(*id, index);
  };
  auto done = co_await store(state, std::move(job));
  if (!done) co_return core::unexpected(ApiError::from(done.error()));
  co_return empty_answer(204);
}

}  // namespace api::folders
