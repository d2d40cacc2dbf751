#include "cli/refresh.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "blocking.h"
#include "cli/failure.h"
#include "cli/library.h"
#include "cli/output.h"
#include "fetch.h"
#include "poller/batch.h"
#include "poller/handle.h"
#include "tuko.h"

namespace cli {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Outcome = core::Result<void, Error>;

// Holds one run's events: a batch sends at most one per feed plus two.
constexpr std::size_t kChannelCapacity = 1024;
constexpr core::Duration kRequestTimeout = core::Duration::seconds(20);

using Titles = std::unordered_map<std::string, std::string>;

struct Tally {
  std::uint64_t new_items = 0;
  std::uint64_t failed = 0;
};

std::string title_of(const Titles& titles, const std::string& slug) {
  auto it = titles.find(slug);
  return it == titles.end() ? slug : it->second;
}

// Prints the progress lines until the channel is closed and drained.
asio::awaitable<Tally> listen(poller::EventReceiver rx, Titles titles) {
  Tally tally;
  for (;;) {
    auto msg = co_await rx.recv();
    if (std::holds_alternative<signals::Closed>(msg)) break;
    auto* event = std::get_if<poller::PollerEvent>(&msg);
    if (!event) continue;  // fell behind: the skipped events count nowhere
    if (auto* r = std::get_if<poller::FeedRefreshed>(event)) {
      if (r->new_items == 0) continue;
      tally.new_items += r->new_items;
      print(refreshed_line(r->new_items, title_of(titles, r->feed)));
      flush();
    } else if (auto* f = std::get_if<poller::FeedFailed>(event)) {
      ++tally.failed;
      print(failed_line(title_of(titles, f->feed), f->error));
      flush();
    }
  }
  co_return tally;
}

// The batch holds the only sender; dropping it after the batch closes the channel, which
// ends the listener.
asio::awaitable<poller::BatchHealth> batch(const Context& ctx, db::Db db, std::optional<tuko::Tuko> ai,
                                           poller::EventSender events, std::vector<model::Feed> feeds,
                                           core::Instant now) {
  auto health = poller::BatchHealth::Online;
  {
    fetch::Fetcher fetcher(ctx.blocking, ctx.transfers, kRequestTimeout);
    health = co_await poller::run_batch(ctx.blocking, std::move(db), std::move(fetcher), std::move(ai), events,
                                        std::move(feeds), now);
  }
  events = poller::EventSender();  // Sender has no move: this drops the last copy
  co_return health;
}

}  // namespace

std::string refreshed_line(std::uint64_t new_items, std::string_view title) {
  std::string count = std::to_string(new_items);
  std::string out = "  +" + count;
  if (count.size() < 4) out.append(4 - count.size(), ' ');
  out += ' ';
  out += terminal_text(title);
  out += '\n';
  return out;
}

std::string failed_line(std::string_view title, std::string_view error) {
  std::string out = "  !     ";
  out += terminal_text(title);
  out += ": ";
  out += terminal_text(error);
  out += '\n';
  return out;
}

asio::awaitable<Outcome> refresh(const Context& ctx, db::Db db) {
  const core::Instant start = core::Instant::now();
  auto load = [db, start]() -> core::Result<std::vector<model::Feed>, db::DbError> {
    model::RefreshScope all{model::RefreshScope::All{}};
    if (auto marked = db.refresh(all, start); !marked) return core::unexpected(std::move(marked).error());
    return db.feeds_due(start);
  };
  auto feeds = co_await blocking::run_blocking(ctx.blocking, std::move(load));
  if (!feeds) co_return core::unexpected(from_db(feeds.error()));
  if (feeds->empty()) {
    print("No feeds yet. Add one with `larkspindle add <url>`.\n");
    co_return Outcome();
  }

  const std::uint64_t n = feeds->size();
  Titles titles;
  for (const auto& f : *feeds) titles.emplace(f.slug, f.custom_title ? *f.custom_title : f.title);

  // The receiver exists before the batch can send anything.
  poller::EventChannel channel(co_await asio::this_coro::executor, kChannelCapacity);
  poller::EventReceiver rx = channel.subscribe();

  auto endpoint = url::Url::parse(tuko::ENDPOINT);
  if (!endpoint) co_return core::unexpected(Error("invalid URL: " + std::string(tuko::ENDPOINT)));
  auto ai = co_await tuko::Tuko::for_filters(ctx.blocking, tuko::client(ctx.transfers), db, std::move(*endpoint));
  if (!ai) co_return core::unexpected(from_db(ai.error()));

  auto run = batch(ctx, db, std::move(*ai), channel.sender(), std::move(*feeds), start);
  auto listener = listen(std::move(rx), std::move(titles));
  auto [health, tally] = co_await (std::move(run) && std::move(listener));

  if (health == poller::BatchHealth::Offline) {
    print("You seem to be offline; nothing was changed.\n");
  } else {
    std::string line = "Checked " + plural(n, "feed") + ": " + plural(tally.new_items, "new item");
    if (tally.failed > 0) line += ", " + plural(tally.failed, "feed") + " failed";
    line += '\n';
    print(line);
  }
  co_return Outcome();
}

}  // namespace cli
