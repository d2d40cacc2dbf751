#pragma once
// What every API handler receives: shared handles only, so a copy per request is cheap and
// every copy reaches the same library connection, fetcher, poller and sync wake-up.
#include "core/url.h"
#include "db/db.h"
#include "fetch.h"
#include "poller/handle.h"
#include "signals.h"

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace api {

// The sidebar route's last JSON, kept with the library's sidebar that it was written from.
struct SidebarAnswer {
  std::mutex m;
  std::shared_ptr<const model::Sidebar> from;
  std::shared_ptr<const std::string> json;
};

struct AppState {
  std::string sync_api;  // the sync service's base address for signing in
  url::Url ai_endpoint;  // the AI agent's endpoint; the key check asks its sibling
  db::Db db;
  fetch::Fetcher fetcher;
  poller::PollerHandle poller;
  std::shared_ptr<signals::Notify> sync_wake;
  // The pool that store calls and parsing run on (the library's methods block); it
  // outlives the server.
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<SidebarAnswer> sidebar_answer = std::make_shared<SidebarAnswer>();
};

}  // namespace api
