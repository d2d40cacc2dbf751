#include "api/folders.h"

#include "api/json_writer.h"
#include "core/control_chars.h"

namespace asio = boost::asio;

namespace api::folders {

namespace {

void write_feeds(JsonWriter& w, const std::vector<model::SidebarFeed>& feeds) {
  w.begin_array();
  for (const auto& f : feeds) {
    w.begin_object();
    w.key("slug").string(f.slug);
    w.key("title").string(f.title);
    w.key("url").string(f.url.href());
    w.key("site_url");
    if (f.site_url) w.string(f.site_url->href()); else w.null();
    w.key("unread").number(f.unread);
    w.key("last_error").string_or_null(f.last_error);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string sidebar_json(const model::Sidebar& sidebar) {
  JsonWriter w(256 * (sidebar.uncategorized.size() + 1));
  w.begin_object();
  w.key("total_unread").number(sidebar.total_unread());
  w.key("total_starred").number(sidebar.starred);
  w.key("folders").begin_array();
  for (const auto& f : sidebar.folders) {
    std::uint32_t unread = 0;
    for (const auto& feed : f.feeds) unread += feed.unread;
    w.begin_object();
    w.key("slug").string(f.folder.slug);
    w.key("name").string(f.folder.name);
    w.key("unread").number(unread);
    w.key("feeds");
    write_feeds(w, f.feeds);
    w.end_object();
  }
  w.end_array();
  w.key("uncategorized");
  write_feeds(w, sidebar.uncategorized);
  w.end_object();
  return std::move(w).take();
}

asio::awaitable<Answer> sidebar(AppState state) {
  // The library keeps its sidebar until it changes; its JSON is written once per kept sidebar.
  auto job = [db = state.db, kept = state.sidebar_answer]()
      -> core::Result<std::shared_ptr<const std::string>, db::DbError> {
    auto s = db.kept_sidebar();
    if (!s) return core::unexpected(std::move(s).error());
    {
      std::lock_guard lock(kept->m);
      if (kept->from == *s) return kept->json;
    }
    auto json = std::make_shared<const std::string>(sidebar_json(**s));
    std::lock_guard lock(kept->m);
    kept->from = *s;
    kept->json = json;
    return json;
  };
  auto json = co_await store(state, std::move(job));
  if (!json) co_return core::unexpected(ApiError::from(json.error()));
  // One kept JSON serves every answer until the sidebar changes: no copy of it per request.
  co_return json_answer(200, server::SharedBytes{std::move(*json)});
}

asio::awaitable<Answer> create(AppState state, Name body) {
  if (utf8::has_control(body.name))
    co_return core::unexpected(ApiError::bad_request(std::string(utf8::CONTROL_IN_FOLDER_NAME)));
  auto job = [db = state.db, name = std::move(body.name)] { return db.create_folder(name); };
  auto folder = co_await store(state, std::move(job));
  if (!folder) co_return core::unexpected(ApiError::from(folder.error()));
  co_return json_answer(201, nlohmann::ordered_json(*folder));
}

asio::awaitable<Answer> rename(AppState state, std::string slug, Name body) {
  if (utf8::has_control(body.name))
    co_return core::unexpected(ApiError::bad_request(std::string(utf8::CONTROL_IN_FOLDER_NAME)));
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
