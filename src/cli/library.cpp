#include "cli/library.h"

#include "blocking.h"
#include "cli/failure.h"
#include "cli/output.h"

namespace cli {

namespace {

constexpr std::string_view kNoFeeds = "No feeds yet. Add one with `larkspindle add <url>`.\n";

}  // namespace

std::string plural(std::uint64_t count, std::string_view word) {
  std::string out = std::to_string(count);
  out += ' ';
  out += word;
  if (count != 1) out += 's';
  return out;
}

std::string feed_line(const model::SidebarFeed& feed) {
  std::string count = std::to_string(feed.unread);
  std::string out;
  if (count.size() < 5) out.assign(5 - count.size(), ' ');
  out += count;
  out += "  ";
  out += feed.title;
  if (feed.last_error) {
    out += "  (failing: ";
    out += *feed.last_error;
    out += ')';
  }
  out += '\n';
  return out;
}

void print_feed(const model::SidebarFeed& feed) { print(feed_line(feed)); }

boost::asio::awaitable<core::Result<void, Error>> list(const Context& ctx, db::Db db) {
  auto job = [db] { return db.sidebar(); };
  auto sidebar = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!sidebar) co_return core::unexpected(from_db(sidebar.error()));
  if (sidebar->folders.empty() && sidebar->uncategorized.empty()) {
    print(kNoFeeds);
    co_return core::Result<void, Error>();
  }
  for (const auto& folder : sidebar->folders) {
    print(folder.folder.name);
    print("\n");
    for (const auto& feed : folder.feeds) print_feed(feed);
  }
  if (!sidebar->uncategorized.empty()) {
    print("Uncategorized\n");
    for (const auto& feed : sidebar->uncategorized) print_feed(feed);
  }
  print(std::to_string(sidebar->total_unread()) + " unread\n");
  co_return core::Result<void, Error>();
}

}  // namespace cli
