#include "api/mod.h"

#include "api/decode.h"
#include "api/events.h"
#include "api/feeds.h"
#include "api/filters.h"
#include "api/folders.h"
#include "api/items.h"
#include "api/opml.h"
#include "api/settings.h"
#include "api/sync.h"
#include "api/web.h"

namespace asio = boost::asio;

namespace api {
namespace {

using Task = asio::awaitable<server::Response>;

// Each `make` starts the handler's coroutine from the decoded inputs. The task is named before
// it is awaited: g++ 12 mishandles class temporaries made inside a co_await expression.

template <class Make>  // make(const Params&) -> awaitable<Answer>
RouteHandler route(Make make) {
  return [make](Call call) -> Task {
    auto task = make(call.params);
    auto answer = co_await std::move(task);
    co_return to_response(std::move(answer));
  };
}

template <class Body, class Make>  // make(const Params&, Body) -> awaitable<Answer>
RouteHandler json_route(Make make) {
  return [make](Call call) -> Task {
    auto body = json_body<Body>(call.request);
    if (!body) co_return std::move(body).error();
    auto task = make(call.params, std::move(*body));
    auto answer = co_await std::move(task);
    co_return to_response(std::move(answer));
  };
}

template <class Query, class Make>  // make(Query) -> awaitable<Answer>
RouteHandler query_route(Make make) {
  return [make](Call call) -> Task {
    auto query = query_string<Query>(call.query());
    if (!query) co_return std::move(query).error();
    auto task = make(std::move(*query));
    auto answer = co_await std::move(task);
    co_return to_response(std::move(answer));
  };
}

std::string param(const Params& p, std::string_view name) { return std::string(p[name]); }

}  // namespace

std::shared_ptr<const Router> router(AppState s) {
  auto r = std::make_shared<Router>([](Call call) -> Task {
    co_return web::serve(web::Assets::embedded(), call.request.target);
  });

  // In the order of the route table.
  r->add("GET", "/api/events", [s](Call) -> Task { co_return events::stream(s.poller); });
  r->add("GET", "/api/sidebar", route([s](const Params&) { return folders::sidebar(s); }));
  r->add("POST", "/api/folders", json_route<folders::Name>([s](const Params&, folders::Name b) {
    return folders::create(s, std::move(b));
  }));
  r->add("PATCH", "/api/folders/{slug}",
         json_route<folders::Name>([s](const Params& p, folders::Name b) {
           return folders::rename(s, param(p, "slug"), std::move(b));
         }));
  r->add("DELETE", "/api/folders/{slug}",
         route([s](const Params& p) { return folders::remove(s, param(p, "slug")); }));
  r->add("PUT", "/api/folders/{slug}/position",
         json_route<folders::Position>([s](const Params& p, folders::Position b) {
           return folders::move_to(s, param(p, "slug"), b);
         }));
  r->add("POST", "/api/feeds", json_route<feeds::Subscribe>([s](const Params&, feeds::Subscribe b) {
           return feeds::subscribe(s, std::move(b));
         }));
  r->add("DELETE", "/api/feeds/{slug}",
         route([s](const Params& p) { return feeds::unsubscribe(s, param(p, "slug")); }));
  r->add("PUT", "/api/feeds/{slug}/position",
         json_route<feeds::Position>([s](const Params& p, feeds::Position b) {
           return feeds::move_to(s, param(p, "slug"), std::move(b));
         }));
  r->add("PUT", "/api/feeds/{slug}/title",
         json_route<feeds::Title>([s](const Params& p, feeds::Title b) {
           return feeds::rename(s, param(p, "slug"), std::move(b));
         }));
  r->add("GET", "/api/feeds/{slug}/filters",
         route([s](const Params& p) { return filters::show(s, param(p, "slug")); }));
  r->add("PUT", "/api/feeds/{slug}/filters",
         json_route<filters::NewFilters>([s](const Params& p, filters::NewFilters b) {
           return filters::save(s, param(p, "slug"), std::move(b));
         }));
  r->add("GET", "/api/feeds/{feed}/items/{item}", route([s](const Params& p) {
           return items::open(s, param(p, "feed"), param(p, "item"));
         }));
  r->add("PATCH", "/api/feeds/{feed}/items/{item}",
         json_route<items::Update>([s](const Params& p, items::Update b) {
           return items::update(s, param(p, "feed"), param(p, "item"), b);
         }));
  r->add("POST", "/api/refresh", json_route<feeds::Refresh>([s](const Params&, feeds::Refresh b) {
           return feeds::refresh(s, std::move(b));
         }));
  r->add("GET", "/api/items", query_route<items::ListQuery>([s](items::ListQuery q) {
           return items::list(s, std::move(q));
         }));
  r->add("POST", "/api/items/mark-read",
         json_route<items::MarkRead>([s](const Params&, items::MarkRead b) {
           return items::mark_read(s, std::move(b));
         }));
  r->add("GET", "/api/opml", route([s](const Params&) { return opml::export_file(s); }));
  r->add("POST", "/api/opml", [s](Call call) -> Task {
    auto text = text_body(call.request);
    if (!text) co_return std::move(text).error();
    auto task = opml::import_file(s, std::move(*text));
    auto answer = co_await std::move(task);
    co_return to_response(std::move(answer));
  });
  r->add("GET", "/api/settings", route([s](const Params&) { return settings::show(s); }));
  r->add("PUT", "/api/settings/api-key",
         json_route<settings::NewApiKey>([s](const Params&, settings::NewApiKey b) {
           return settings::save_api_key(s, std::move(b));
         }));
  r->add("DELETE", "/api/settings/api-key",
         route([s](const Params&) { return settings::remove_api_key(s); }));
  r->add("PUT", "/api/settings/ai", json_route<settings::Ai>([s](const Params&, settings::Ai b) {
           return settings::set_ai(s, b);
         }));
  // The status asks the sync service for the account record.
  r->add("GET", "/api/sync", route([s](const Params&) { return sync::show(s); }), Waits::network);
  r->add("DELETE", "/api/sync", route([s](const Params&) { return sync::sign_out(s); }));
  r->add("PUT", "/api/sync/orrinbay-key", json_route<sync::Key>([s](const Params&, sync::Key b) {
           return sync::set_orrinbay_key(s, std::move(b));
         }));
  r->add("DELETE", "/api/sync/orrinbay-key", route([s](const Params&) { return sync::remove_orrinbay_key(s); }));
  r->add("POST", "/api/sync/orrinbay-key/from-this-device",
         route([s](const Params&) { return sync::send_saved_orrinbay_key(s); }));
  r->add("POST", "/api/sync/login", json_route<sync::Email>([s](const Params&, sync::Email b) {
           return sync::start_login(s, std::move(b));
         }));
  r->add("POST", "/api/sync/login/finish", json_route<sync::Code>([s](const Params&, sync::Code b) {
           return sync::finish_login(s, std::move(b));
         }));
  return r;
}

}  // namespace api
