#pragma once
// The subcommands that work on the library without a server: add, ls, import, export.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "cli/run.h"
#include "core/result.h"
#include "db/db.h"
#include "model.h"

namespace cli {

// "1 feed", "0 feeds", "2 feeds": the word and an s unless the count is exactly 1.
std::string plural(std::uint64_t count, std::string_view word);

// One line of `ls`: the unread count right-aligned in 5 columns, two spaces, the title, and
// "  (failing: {})" for a feed whose last fetch failed.
std::string feed_line(const model::SidebarFeed& feed);
void print_feed(const model::SidebarFeed& feed);

// add: subscribes to the feed at `url` (as typed), or to one that the page there links to; in
// the named folder (made when missing), else where the AI agent proposes, else in none.
boost::asio::awaitable<core::Result<void, Error>> add(const Context& ctx, db::Db db, std::string url,
                                                      std::optional<std::string> folder);

// ls: folders with their feeds, then the feeds outside any folder, then the unread total.
boost::asio::awaitable<core::Result<void, Error>> list(const Context& ctx, db::Db db);

// import: stores the subscriptions of an OPML file, due at once; fetches nothing.
boost::asio::awaitable<core::Result<void, Error>> import(const Context& ctx, db::Db db,
                                                         std::filesystem::path file);

// export: the subscriptions as one OPML document on standard output.
boost::asio::awaitable<core::Result<void, Error>> export_opml(const Context& ctx, db::Db db);

}  // namespace cli
