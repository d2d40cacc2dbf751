#include "api/opml.h"

#include "src/opml.h"  // the OPML module, not this folder's api/opml.h

namespace asio = boost::asio;

namespace api::opml {

asio::awaitable<Answer> export_file(AppState state) {
  auto job = [db = state.db]() -> Answer {
    auto sidebar = db.sidebar();
    if (!sidebar) return core::unexpected(ApiError::from(sidebar.error()));
    server::Response r;
    r.headers.add("content-type", "text/x-opml; charset=utf-8");
    r.headers.add("content-disposition", "attachment; filename=\"larkspindle.opml\"");
    r.body = ::opml::render(*sidebar);
    return r;
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> import_file(AppState state, std::string document) {
  auto job = [db = state.db, document = std::move(document)]() -> Answer {
    auto subscriptions = ::opml::parse(document);
    if (!subscriptions) return core::unexpected(ApiError::bad_request(subscriptions.error().text()));
    auto report = ::opml::import(db, std::move(*subscriptions), core::Instant::now());
    if (!report) return core::unexpected(ApiError::from(report.error()));
    return json_answer(200, nlohmann::ordered_json(*report));
  };
  auto answer = co_await store(state, std::move(job));
  if (answer) state.poller.wake();
  co_return answer;
}

}  // namespace api::opml
