#pragma once
// `larkspindle refresh`: every feed fetched once, now, in the foreground, as one poll batch;
// a line per feed that brought articles or failed, then a summary.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "cli/run.h"
#include "core/result.h"
#include "db/db.h"

namespace cli {

boost::asio::awaitable<core::Result<void, Error>> refresh(const Context& ctx, db::Db db);

// "  +3    Title": the count left-aligned in 4 columns (longer counts whole).
std::string refreshed_line(std::uint64_t new_items, std::string_view title);
// "  !     Title: error", the title in the column of a refreshed line.
std::string failed_line(std::string_view title, std::string_view error);

}  // namespace cli
