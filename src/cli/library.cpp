#include "cli/library.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "add_feed.h"
#include "blocking.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "core/control_chars.h"
#include "fetch.h"
#include "opml.h"
#include "tuko.h"

namespace cli {

namespace {

namespace asio = boost::asio;
using Outcome = core::Result<void, Error>;

constexpr std::string_view kNoFeeds = "No feeds yet. Add one with `larkspindle add <url>`.\n";
constexpr core::Duration kRequestTimeout = core::Duration::seconds(20);

Error from_add(const add_feed::AddFeedError& e) {
  std::vector<std::string> causes;
  if (auto s = e.source()) causes.push_back(std::move(*s));
  return Error(e.text(), std::move(causes));
}

// The whole file as it is (the OPML reader decides its encoding); the error is the reason it
// cannot be read. Plain stdio: a stream of the C++ library throws its own text at a read
// error (a folder, for one).
core::Result<std::string, std::string> read_text(const std::filesystem::path& file) {
  auto os_error = [] { return std::error_code(errno, std::generic_category()).message(); };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return core::unexpected(os_error());
  std::string text;
  char buf[1 << 16];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, in.get())) text.append(buf, n);
  if (std::ferror(in.get())) return core::unexpected(os_error());
  return text;
}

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
  out += terminal_text(feed.title);
  if (feed.last_error) {
    out += "  (failing: ";
    out += terminal_text(*feed.last_error);
    out += ')';
  }
  out += '\n';
  return out;
}

void print_feed(const model::SidebarFeed& feed) { print(feed_line(feed)); }

asio::awaitable<Outcome> add(const Context& ctx, db::Db db, std::string url, std::optional<std::string> folder) {
  auto address = add_feed::parse_input(url);
  if (!address) co_return core::unexpected(Error("not a web address: " + url));
  if (folder && utf8::has_control(*folder))
    co_return core::unexpected(Error(std::string(utf8::CONTROL_IN_FOLDER_NAME)));
  auto endpoint = url::Url::parse(tuko::ENDPOINT);
  if (!endpoint) co_return core::unexpected(Error("invalid URL: " + std::string(tuko::ENDPOINT)));

  auto ai = co_await tuko::Tuko::from_settings(ctx.blocking, tuko::client(ctx.transfers), db, std::move(*endpoint));
  if (!ai) co_return core::unexpected(from_db(ai.error()));

  add_feed::FolderChoice choice{add_feed::FolderChoice::Unfiled{}};
  if (folder) {
    // Before the feed is looked for: the folder stays even when no feed is found.
    auto job = [db, name = *folder] { return db.ensure_folder(name); };
    auto made = co_await blocking::run_blocking(ctx.blocking, std::move(job));
    if (!made) co_return core::unexpected(from_db(made.error()));
    choice.kind = add_feed::FolderChoice::Given{made->id};
  } else if (*ai) {
    choice.kind = add_feed::FolderChoice::Ask{std::move(**ai)};
  }

  fetch::Fetcher fetcher(ctx.blocking, ctx.transfers, kRequestTimeout);
  auto now = core::Instant::now();
  auto added = co_await add_feed::add_feed(ctx.blocking, fetcher, db, std::move(*address), std::move(choice), now);
  if (!added) co_return core::unexpected(from_add(added.error()));

  std::string line = "Added " + terminal_text(added->title) + " (" + plural(added->new_items, "new item");
  if (added->ai_folder) line += ", filed under " + terminal_text(*added->ai_folder);
  line += ")\n";
  print(line);
  co_return Outcome();
}

asio::awaitable<Outcome> list(const Context& ctx, db::Db db) {
  auto job = [db] { return db.sidebar(); };
  auto sidebar = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!sidebar) co_return core::unexpected(from_db(sidebar.error()));
  if (sidebar->folders.empty() && sidebar->uncategorized.empty()) {
    print(kNoFeeds);
    co_return Outcome();
  }
  for (const auto& folder : sidebar->folders) {
    print(terminal_text(folder.folder.name));
    print("\n");
    for (const auto& feed : folder.feeds) print_feed(feed);
  }
  if (!sidebar->uncategorized.empty()) {
    print("Uncategorized\n");
    for (const auto& feed : sidebar->uncategorized) print_feed(feed);
  }
  print(std::to_string(sidebar->total_unread()) + " unread\n");
  co_return Outcome();
}

asio::awaitable<Outcome> import(const Context& ctx, db::Db db, std::filesystem::path file) {
  auto read = [file] { return read_text(file); };
  auto text = co_await blocking::run_blocking(ctx.blocking, std::move(read));
  if (!text) co_return core::unexpected(Error("could not read " + display(file), {std::move(text).error()}));
  auto subscriptions = opml::parse(*text);
  if (!subscriptions) co_return core::unexpected(Error(subscriptions.error().text()));

  auto store = [db, subs = std::move(*subscriptions)]() mutable {
    return opml::import(db, std::move(subs), core::Instant::now());
  };
  auto report = co_await blocking::run_blocking(ctx.blocking, std::move(store));
  if (!report) co_return core::unexpected(from_db(report.error()));

  std::string out = "Added " + plural(report->added, "feed") + ", skipped " + std::to_string(report->skipped) +
                    " already subscribed.\n";
  for (const auto& bad : report->invalid) out += "  ignored invalid feed URL: " + terminal_text(bad) + "\n";
  if (report->added > 0) out += "Run `larkspindle refresh` or `larkspindle serve` to fetch them.\n";
  print(out);
  co_return Outcome();
}

asio::awaitable<Outcome> export_opml(const Context& ctx, db::Db db) {
  auto job = [db] { return db.sidebar(); };
  auto sidebar = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!sidebar) co_return core::unexpected(from_db(sidebar.error()));
  print(opml::render(*sidebar));
  co_return Outcome();
}

}  // namespace cli
