/*
 * Gives poller tests a library fixture with a sixteen-thread pool, a shared stop token and a
 * fetcher. It also provides builders for RSS bodies and loopback replies, and EventLog, which
 * stores announced events as JSON with their arrival times for the test thread to wait on. rss()
 * and hourly() make feed bodies that feed_reply() and slow() wrap as server replies.
 * PollerLibrary's helpers write and read feeds through its db member and raw SQL. drain() reads
 * what a receiver holds without waiting.
 */
#pragma once
// A library with feeds on loopback sites, a blocking pool, fetchers, and ways to read what
// the poller announced.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fetch.h"
#include "poller/event.h"
#include "poller/handle.h"
#include "shutdown.h"
#include "store/library.h"
#include "support/scripted_server.h"

namespace poller_test {

using namespace std::chrono_literals;
using store_test::address;
using store_test::must;

// An RFC 2822 date for RSS.
inline std::string rfc2822(std::int64_t secs) {
  // Indexed by month - 1, because civil_from_instant counts months from 1 for January.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = core::civil_from_instant({secs, 0});
  char buf[64];
  // Writes day, month, year and time in UTC with a fixed +0000 offset and no weekday name.
  std::snprintf(buf, sizeof buf, "%02u %s %lld %02u:%02u:%02u +0000", c.day, kMonths[c.month - 1],
                static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

struct Entry {
  std::string guid;
  std::int64_t published;
};

inline std::string rss(const std::vector<Entry>& entries, const std::string& title = "Site") {
  // The title and guids go in unescaped, so callers must pass text free of XML special characters.
  std::string out = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                    "</title><link>https://site.example/</link>";
  for (const auto& e : entries)
    out += "<item><guid>" + e.guid + "</guid><title>Title " + e.guid + "</title><pubDate>" +
           rfc2822(e.published) + "</pubDate><description>About " + e.guid + "</description></item>";
  return out + "</channel></rss>";
}

// `n` entries "<prefix>1".."<prefix>n", an hour apart, the newest at `newest`.
inline std::vector<Entry> hourly(int n, std::int64_t newest, const std::string& prefix = "a") {
  std::vector<Entry> out;
  // For example, n 3 and newest T give a1 at T, a2 at T-3600 and a3 at T-7200.
  for (int i = 1; i <= n; ++i) out.push_back({prefix + std::to_string(i), newest - 3600 * (i - 1)});
  return out;
}

inline support::Reply feed_reply(const std::string& body) { return support::Reply::ok(body, "application/rss+xml"); }

inline support::Reply slow(support::Reply r, std::chrono::milliseconds pause) {
  // The reply waits this long before it sends headers.
  r.before_headers = pause;
  return r;
}

// An address on loopback where nothing listens: connecting fails at once.
inline std::string dead_origin() {
  // Binding port 0 lets the system pick a free port. The acceptor closes when the function
  // returns, which leaves that port with no listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  return "http://127.0.0.1:" + std::to_string(port);
}

// Events as their JSON, in order of arrival, collected from any thread.
class EventLog {
 public:
  // The event and its arrival time are pushed under one lock, so events_ and times_ stay aligned,
  // and every waiter is woken to check again.
  void add(const poller::PollerEvent& e) {
    std::lock_guard lock(m_);
    events_.push_back(poller::to_json(e));
    times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(m_);
    return times_;
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  // Waits until `pred(events)` holds; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(m_);
    // The predicate runs under the lock on each notify. The result is its value when the wait
    // ends, so a match found at the timeout still counts.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  bool wait_count(const std::string& json, std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    // Only whole-string matches count, so `json` must equal an event's JSON exactly; the wait
    // succeeds once at least n have arrived.
    return wait_until([&](const auto& ev) { return count_in(ev, json) >= n; }, timeout);
  }
  bool wait_closed(std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }
  static std::size_t count_in(const std::vector<std::string>& ev, const std::string& json) {
    return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), json));
  }
  // Copies the events under the lock, then counts them outside it.
  std::size_t count(const std::string& json) const { return count_in(events(), json); }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool closed_ = false;
};

// Everything a receiver has now, as JSON; a lag report shows as "lagged".
inline std::vector<std::string> drain(poller::EventReceiver& rx) {
  std::vector<std::string> out;
  // Stops when the receiver has nothing left or at any message that is neither an event nor a lag
  // report, such as Closed; the lag count itself is dropped.
  while (auto m = rx.try_recv()) {
    if (auto* e = std::get_if<poller::PollerEvent>(&*m))
      out.push_back(poller::to_json(*e));
    else if (std::holds_alternative<signals::Lagged>(*m))
      out.push_back("lagged");
    else
      break;
  }
  return out;
}

class PollerLibrary : public store_test::Library {
 public:
  // Room for the 8 transfers of a batch, the probe and the store calls.
  boost::asio::thread_pool pool{16};
  larkspindle::shutdown::ShutdownToken stop;
  // The fetcher's transfers run on the pool's executor with the same stop token as the rest of the
  // fixture.
  fetch::Fetcher fetcher{pool, transfer::Transfers(pool.get_executor(), stop), core::Duration::seconds(10)};

  ~PollerLibrary() override {
    // Cancelling and joining here, before members are destroyed, leaves no pool task running when
    // the fetcher goes. Loop's destructor has already stopped its pollers by then.
    stop.cancel();
    pool.join();
  }

  model::Feed subscribe(const std::string& url, std::int64_t due = 0) {
    // A due time of 0 makes the feed due at once, while tests that pass a later time keep it idle.
    return must(db.insert_feed(model::NewFeed{{}, address(url), "Feed " + url, std::nullopt}, {due, 0}));
  }
  model::Feed reload(const model::Feed& f) {
    // Asking for feeds due by half of INT64_MAX, far beyond any stored time, lists every feed; the
    // one with this id is then picked out.
    auto all = must(db.feeds_due({INT64_MAX / 2, 0}));
    for (auto& x : all)
      if (x.id == f.id) return x;
    throw std::runtime_error("feed is gone");
  }
  std::int64_t column(const model::Feed& f, const std::string& col) {
    // `col` is spliced into the SQL as it is, so it must be a plain column name.
    return store_test::scalar(db, "SELECT " + col + " FROM feeds WHERE id = " + std::to_string(f.id.value));
  }
  std::int64_t items_of(const model::Feed& f, const std::string& where = "1") {
    // `where` is a raw SQL condition, and the default 1 counts every item of the feed.
    return store_test::scalar(db, "SELECT count(*) FROM items WHERE feed_id = " + std::to_string(f.id.value) +
                                      " AND " + where);
  }
};

}  // namespace poller_test
