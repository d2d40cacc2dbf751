#pragma once
// Subscriptions out and in as OPML: the whole library as one download, and the import of a
// document sent as the request body.
#include "api/answer.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace api::opml {

// GET /api/opml: 200, "text/x-opml; charset=utf-8", downloaded as "larkspindle.opml".
boost::asio::awaitable<Answer> export_file(AppState state);
// POST /api/opml: 200 {added, skipped, invalid}; a document the reader refuses is 400 and
// stores nothing. Every successful import wakes the poller, which finds the new feeds due.
boost::asio::awaitable<Answer> import_file(AppState state, std::string document);

}  // namespace api::opml
