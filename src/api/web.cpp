/*
 * Serves the compiled-in web build as the router's fallback. Leading slashes are stripped from the
 * request path, and anything under api gets the API's 404 rather than a page. A path that names a
 * file in the sorted table is served from it; every other path gets index.html so the page can
 * route it itself. When the build is absent, a short placeholder page says how to build it.
 */
#include "api/web.h"

#include "api/error.h"
#include "api/router.h"

#include <algorithm>
#include <string>

namespace web {
namespace {

constexpr std::string_view kPlaceholder =
    "<!doctype html><title>larkspindle</title><p>The web app hasn't been built yet. Run <code>"
    "npm --prefix web ci && npm --prefix web run build"
    "</code>, then reload.</p>";

// The body points at static bytes with no copy; a null cache leaves out cache-control, which only
// the placeholder uses.
server::Response page(std::string_view bytes, std::string_view type, const char* cache) {
  server::Response r;
  r.headers.add("content-type", std::string(type));
  if (cache) r.headers.add("cache-control", cache);
  r.body = server::StaticBytes{bytes};
  return r;
}

}  // namespace

// Backslashes become slashes before the search, so "assets\app.js" finds "assets/app.js";
// lower_bound relies on the table being sorted by path in byte order, and the equality check
// rejects the next larger entry it lands on.
const Asset* Assets::get(std::string_view path) const {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table_.begin(), table_.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < k; });
  if (it == table_.end() || it->path != key) return nullptr;
  return &*it;
}

server::Response serve(const Assets& assets, std::string_view target) {
  std::string_view rest = api::split_target(target).path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest == "api" || rest.starts_with("api/")) return api::ApiError::not_found().to_response();
  if (!rest.empty()) {
    if (const Asset* a = assets.get(rest)) {
      // Files below assets/ carry a content tag in their names, so they never change.
      return page(a->bytes(), a->mime,
                  rest.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    }
  }
  // The bare root and unknown paths both fall back to index.html, sent with no-cache so that a new
  // build is picked up.
  if (const Asset* index = assets.get("index.html")) {
    return page(index->bytes(), "text/html; charset=utf-8", "no-cache");
  }
  return page(kPlaceholder, "text/html; charset=utf-8", nullptr);
}

}  // namespace web

namespace web {
namespace built {
// Generated at build time from web/dist.
std::span<const Asset> table();
}  // namespace built

const Assets& Assets::embedded() {
  static const Assets assets{built::table()};
  return assets;
}

}  // namespace web
