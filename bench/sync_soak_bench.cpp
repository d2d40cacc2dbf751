// Sync soak: two `larkspindle serve` processes on their own libraries, signed in to one account
// of the fake sync service (a process of its own), take random feed renames on both while
// one or the other is killed with SIGKILL at random moments and started again. At the end
// both must converge: every feed with the newest title given to it, on both devices, and no
// change lost on the way.
//
// Then three libraries in this process, through the fake service in this process: a laptop, a
// phone whose clock is 10 minutes slow (an injected clock for its passes and its recorded
// changes), and a tablet that signs in fresh mid-run from the laptop's exported subscriptions.
// They rename feeds and star articles, each device catching up before it changes anything;
// the laptop unsubscribes a feed while the phone stars in it, and subscribes it again. At the
// end every device must hold the newest value of every field.
//
//   sync_soak_bench [changes=400] [kills=24] [seed] [device changes=300]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "opml.h"
#include "server_process.h"
#include "support/fake_sync.h"
#include "sync/pass.h"
#include "transfer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFeeds = 40;
const std::string kEmail = "soak@example.com";

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port, connection closed after it; status 0 when no answer.
Reply http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {};
  }
  std::string in;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply r;
  if (in.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.status = std::atoi(in.c_str() + 9);
  auto split = in.find("\r\n\r\n");
  if (split != std::string::npos) r.body = in.substr(split + 4);
  if (in.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
      auto eol = r.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      auto n = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      out += r.body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    r.body = out;
  }
  return r;
}

// Read-only queries of a library that a server may be writing.
std::vector<std::vector<std::string>> query(const fs::path& library, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

struct Device {
  std::string name;
  fs::path library;
  bench::Child child;
  bool alive = false;
};

void start(Device& d) {
  d.child = bench::spawn_server(LARKSPINDLE_PROGRAM, d.library.string());
  d.alive = true;
}

void kill9(Device& d) {
  ::kill(d.child.pid, SIGKILL);
  ::waitpid(d.child.pid, nullptr, 0);
  d.alive = false;
}

// The fake service as its own process; its port.
std::uint16_t start_service(const fs::path& dir, pid_t& pid) {
  const auto port_file = dir / "sync.port";
  pid = ::fork();
  if (pid == 0) {
    ::execl(LARKSPINDLE_FAKE_SYNC, "fake_sync_service", "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  int port = 0;
  std::ifstream(port_file) >> port;
  return static_cast<std::uint16_t>(port);
}

bool sign_in(const Device& d, std::uint16_t fake) {
  if (http(d.child.port, "POST", "/api/sync/login", R"({"email":")" + kEmail + R"("})").status != 204) return false;
  auto code = http(fake, "GET", "/_fake/code?email=" + kEmail);
  if (code.status != 200) return false;
  auto done = http(d.child.port, "POST", "/api/sync/login/finish",
                   R"({"email":")" + kEmail + R"(","code":")" + code.body + R"("})");
  return done.status == 204;
}

std::string feed_url(int i) { return "http://127.0.0.1:9/soak/feed-" + std::to_string(i) + ".xml"; }

// feed URL -> custom title ("<null>" for none) in a library.
std::map<std::string, std::string> titles(const Device& d) {
  std::map<std::string, std::string> out;
  for (auto& row : query(d.library, "SELECT url, custom_title FROM feeds")) out[row[0]] = row[1];
  return out;
}

struct Write {
  int device;
  std::string url, value;
};

// Three devices of one reader in this process. The phone's clock runs 10 minutes slow.
class Devices {
 public:
  static constexpr std::int64_t kSlowMs = 10 * 60'000;
  static constexpr int kShared = 12;  // feeds, two articles each

  explicit Devices(const fs::path& dir) : dir_(dir) {}
  ~Devices() {
    work_.reset();
    io_.stop();
    loop_.join();
  }

  // One pass of device `d`; false when it failed.
  bool pass(int d) {
    const db::Db& lib = *libs_[d];
    larkspindle::sync::WallClock wall = larkspindle::sync::wall_ms;
    if (d == kPhone) {
      // What its triggers recorded, they recorded by its slow clock.
      exec(lib, "UPDATE sync_changes SET changed_at = changed_at - " + std::to_string(kSlowMs));
      wall = [] { return larkspindle::sync::wall_ms() - kSlowMs; };
    }
    auto task = [](boost::asio::thread_pool& p, db::Db l, larkspindle::sync::Client c,
                   larkspindle::sync::WallClock w) -> boost::asio::awaitable<bool> {
      auto r = co_await larkspindle::sync::sync_once(p, std::move(l), std::move(c), std::move(w));
      if (!r) std::fprintf(stderr, "pass failed: %s\n", r.error().message().c_str());
      co_return static_cast<bool>(r);
    };
    auto done = boost::asio::co_spawn(io_, task(pool_, lib, larkspindle::sync::client(transfers_), wall),
                                      boost::asio::use_future);
    const bool ok = done.get();
    fetch_all(lib);
    return ok;
  }

  std::string run(unsigned seed, int changes);

 private:
  static constexpr int kLaptop = 0, kPhone = 1, kTablet = 2;

  static void exec(const db::Db& lib, const std::string& sql) {
    (void)lib.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      if (auto e = c.exec(sql); !e) return core::unexpected(db::DbError(e.error()));
      return {};
    });
  }
  static std::vector<std::string> column(const db::Db& lib, const std::string& sql) {
    std::vector<std::string> out;
    (void)lib.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      auto st = c.prepare(sql);
      if (!st) return core::unexpected(db::DbError(st.error()));
      for (auto row = st->step(); row && *row; row = st->step())
        out.push_back(st->column_is_null(0) ? "<null>" : st->column_text(0));
      return {};
    });
    return out;
  }
  static std::string feed(int i) { return "https://f" + std::to_string(i) + ".soak.example/feed"; }
  // The poller storing every feed's two articles, where they are not stored yet.
  static void fetch_all(const db::Db& lib) {
    const std::vector<core::NewItem> items{{.guid = "g1", .title = "One", .published_at = {10, 0}},
                                           {.guid = "g2", .title = "Two", .published_at = {20, 0}}};
    const core::ParsedFeed doc{.title = "Feed", .items = items};
    for (const auto& id : column(lib, "SELECT id FROM feeds WHERE id NOT IN (SELECT feed_id FROM items)"))
      (void)lib.record_fetch(model::FeedId{std::stoll(id)}, model::FetchRecord{model::FetchRecord::Fetched{{}, doc}},
                             {5000, 0}, {5600, 0});
  }
  db::Db open(const std::string& name) {
    auto lib = db::Db::open((dir_ / name).string());
    if (!lib) throw std::runtime_error("cannot open " + name);
    return std::move(*lib);
  }
  void sign_in(int d) {
    if (!libs_[d]->sign_in_sync(fake_.url(), kEmail, fake_.session(kEmail)))
      throw std::runtime_error("cannot sign in");
  }
  // What a device shows of every synced field that the run changes.
  static std::map<std::string, std::string> state(const db::Db& lib) {
    std::map<std::string, std::string> out;
    for (const auto& row : column(lib, "SELECT url || ' title=' || ifnull(custom_title, '<null>') FROM feeds"))
      out[row.substr(0, row.find(' '))] = row;
    for (const auto& row : column(lib, "SELECT f.url || char(10) || i.guid || ' star=' || "
                                       "(i.starred_at IS NOT NULL) FROM items i JOIN feeds f ON f.id = i.feed_id"))
      out[row.substr(0, row.find(' '))] = row;
    return out;
  }

  fs::path dir_;
  support::FakeSync fake_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread loop_{[this] { io_.run(); }};
  boost::asio::thread_pool pool_{4};
  transfer::Transfers transfers_{io_.get_executor()};
  std::vector<std::optional<db::Db>> libs_{3};
};

std::string Devices::run(unsigned seed, int changes) {
  std::mt19937 rng(seed);
  libs_[kLaptop] = open("laptop.db");
  libs_[kPhone] = open("phone.db");
  const db::Db& laptop = *libs_[kLaptop];
  for (int i = 0; i < kShared; ++i)
    (void)laptop.insert_feed(model::NewFeed{std::nullopt, *url::Url::parse(feed(i)), "F", std::nullopt}, {100, 0});
  sign_in(kLaptop);
  sign_in(kPhone);
  int active = 2, failed = 0;
  for (int d = 0; d < active; ++d) failed += !pass(d);

  // The newest value of each field, in the order the changes were made.
  std::map<std::string, std::string> newest;
  std::uniform_int_distribution<int> pick_feed(0, kShared - 1), coin(0, 1);
  const int joins_at = changes / 3, leaves_at = changes / 2, returns_at = changes / 2 + 20;
  const std::string gone = feed(0);
  for (int n = 0; n < changes; ++n) {
    if (n == joins_at) {
      // A fresh device that starts from the laptop's exported subscriptions.
      auto exported = laptop.sidebar();
      libs_[kTablet] = open("tablet.db");
      if (exported)
        if (auto subs = opml::parse(opml::render(*exported)))
          (void)opml::import(*libs_[kTablet], std::move(*subs), {200, 0});
      sign_in(kTablet);
      active = 3;
    }
    if (n == leaves_at) {
      // Unsubscribed on the laptop while the phone, not yet told, stars in it.
      failed += !pass(kLaptop);
      auto id = column(laptop, "SELECT id FROM feeds WHERE url = '" + gone + "'");
      if (!id.empty()) (void)laptop.unsubscribe(model::FeedId{std::stoll(id[0])});
      failed += !pass(kLaptop);
      auto star = column(*libs_[kPhone], "SELECT i.id FROM items i JOIN feeds f ON f.id = i.feed_id WHERE f.url = '" +
                                             gone + "' AND i.guid = 'g1'");
      if (!star.empty()) {
        (void)libs_[kPhone]->set_starred(model::ItemId{std::stoll(star[0])}, true);
        newest[gone + "\ng1"] = gone + "\ng1 star=1";
      }
      failed += !pass(kPhone);
      newest[gone] = gone + " title=<null>";
      continue;
    }
    if (n == returns_at) {
      (void)laptop.insert_feed(model::NewFeed{std::nullopt, *url::Url::parse(gone), "F", std::nullopt}, {300, 0});
      failed += !pass(kLaptop);
      continue;
    }
    // A device catches up, makes one change, and sends it.
    const int d = std::uniform_int_distribution<int>(0, active - 1)(rng);
    const db::Db& lib = *libs_[d];
    failed += !pass(d);
    const std::string url = feed(pick_feed(rng));
    auto id = column(lib, "SELECT id FROM feeds WHERE url = '" + url + "'");
    if (id.empty()) continue;  // unsubscribed for now
    if (coin(rng)) {
      const std::string title = "t" + std::to_string(n);
      if (lib.set_custom_title(model::FeedId{std::stoll(id[0])}, std::string(title))) newest[url] = url + " title=" + title;
    } else {
      const std::string guid = coin(rng) ? "g1" : "g2";
      auto item = column(lib, "SELECT id FROM items WHERE feed_id = " + id[0] + " AND guid = '" + guid + "'");
      const bool starred = coin(rng);
      if (!item.empty() && lib.set_starred(model::ItemId{std::stoll(item[0])}, starred))
        newest[url + "\n" + guid] = url + "\n" + guid + " star=" + (starred ? "1" : "0");
    }
    failed += !pass(d);
  }

  const auto last_change = Clock::now();
  bool converged = false;
  int rounds = 0;
  for (; rounds < 10 && !converged; ++rounds) {
    for (int d = 0; d < active; ++d) failed += !pass(d);
    converged = true;
    for (int d = 0; d < active; ++d)
      converged = converged && state(*libs_[d]) == state(*libs_[kLaptop]) &&
                  column(*libs_[d], "SELECT count(*) FROM sync_changes")[0] == "0";
  }
  const auto settled = Clock::now();

  std::set<std::string> at_service;
  for (const auto& c : fake_.changes(kEmail))
    if (c.field == "custom_title" && c.value.is_string()) at_service.insert(c.value.get<std::string>());
  int lost = 0, overridden = 0;
  for (const auto& [key, value] : newest) {
    const auto title = value.find(" title=t");
    if (title != std::string::npos && !at_service.count(value.substr(title + 7))) ++lost;
    for (int d = 0; d < active; ++d) {
      auto shown = state(*libs_[d]);
      if (shown[key] != value) ++overridden;
    }
  }
  const auto behind = libs_[kPhone]->sync_outcome();
  char out[512];
  std::snprintf(out, sizeof out,
                "three devices (seed %u): %d changes, a fresh sign-in at change %d, an unsubscribe and subscribe "
                "again, the phone's clock 10 minutes slow; %d failed passes\n"
                "converged: %s, %.2f s and %d rounds of passes after the last change\n"
                "values lost: %d (goal 0)\nnewer values overridden: %d (goal 0; %zu fields on 3 devices)\n"
                "the phone says: %s\n",
                seed, changes, joins_at, failed, converged ? "yes" : "no",
                std::chrono::duration<double>(settled - last_change).count(), rounds, lost, overridden,
                newest.size(),
                behind && behind->clock_behind_ms
                    ? larkspindle::sync::clock_behind_text(*behind->clock_behind_ms).c_str()
                    : "nothing of its clock");
  return (converged && lost == 0 && overridden == 0 ? "ok\n" : "FAILED\n") + std::string(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 400;
  const int kills = argc > 2 ? std::atoi(argv[2]) : 24;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : std::random_device{}();
  const int device_changes = argc > 4 ? std::atoi(argv[4]) : 300;
  std::mt19937 rng(seed);

  const fs::path dir = fs::temp_directory_path() / ("larkspindle-sync-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  pid_t service = -1;
  const auto fake = start_service(dir, service);
  if (fake == 0) {
    std::fprintf(stderr, "the fake sync service did not start\n");
    return 1;
  }
  ::setenv("LARKSPINDLE_SYNC_API", ("http://127.0.0.1:" + std::to_string(fake)).c_str(), 1);
  // Passes every half second at most, so that a kill lands in the middle of one often.
  ::setenv("LARKSPINDLE_SYNC_TEST_INTERVALS", "100,500,500", 1);

  std::vector<Device> devices{{"a", dir / "a.db", {}, false}, {"b", dir / "b.db", {}, false}};
  // Device a starts with the feeds, entered as a subscription would store them; b gets them
  // through sync. Nothing listens at their address, so fetching them only fails.
  {
    start(devices[0]);
    kill9(devices[0]);  // the library now exists, migrated
    sqlite3* db = nullptr;
    sqlite3_open(devices[0].library.c_str(), &db);
    for (int i = 0; i < kFeeds; ++i) {
      const std::string sql = "INSERT INTO feeds (slug, position, url, title, next_fetch_at) VALUES ('feed-" +
                              std::to_string(i) + "', " + std::to_string(i) + ", '" + feed_url(i) + "', 'Feed " +
                              std::to_string(i) + "', 4000000000)";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
  for (auto& d : devices) {
    start(d);
    if (!sign_in(d, fake)) {
      std::fprintf(stderr, "device %s could not sign in\n", d.name.c_str());
      return 1;
    }
  }

  std::vector<Write> writes;
  std::uniform_int_distribution<int> pick_feed(0, kFeeds - 1), pick_device(0, 1), pause_ms(0, 40);
  const int kill_every = std::max(1, changes / std::max(1, kills));
  int killed = 0, refused = 0;
  const auto began = Clock::now();
  for (int n = 0; n < changes; ++n) {
    if (n > 0 && n % kill_every == 0 && killed < kills) {
      // Kill one at a random moment, often in the middle of a pass; the other goes on.
      auto& victim = devices[pick_device(rng)];
      if (victim.alive) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng) * 5));
        kill9(victim);
        ++killed;
      }
    }
    // Bring back a killed device now and then, so that both keep taking changes.
    for (auto& d : devices)
      if (!d.alive && pick_device(rng) == 0) start(d);
    int which = pick_device(rng);
    if (!devices[which].alive) which = 1 - which;
    if (!devices[which].alive) start(devices[which]);
    const auto& d = devices[which];
    const std::string url = feed_url(pick_feed(rng));
    auto slug = query(d.library, "SELECT slug FROM feeds WHERE url = '" + url + "'");
    if (slug.empty()) {
      ++refused;  // not arrived there yet
      continue;
    }
    const std::string value = d.name + "-" + std::to_string(n);
    auto r = http(d.child.port, "PUT", "/api/feeds/" + slug[0][0] + "/title", R"({"title":")" + value + R"("})");
    if (r.status == 200) writes.push_back({which, url, value});
    else ++refused;
    // Distinct milliseconds for every change, so that "newest" is well defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + pause_ms(rng)));
  }
  for (auto& d : devices)
    if (!d.alive) start(d);
  const auto written = Clock::now();

  // The newest title given to each feed, and which changes no later change on the other
  // device could have replaced before they were sent.
  std::map<std::string, std::string> newest;
  for (const auto& w : writes) newest[w.url] = w.value;
  std::set<std::size_t> must_arrive;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    bool replaced = false;
    for (std::size_t j = i + 1; j < writes.size() && !replaced; ++j)
      replaced = writes[j].url == writes[i].url && writes[j].device != writes[i].device;
    if (!replaced) must_arrive.insert(i);
  }

  bool converged = false;
  auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    auto a = titles(devices[0]), b = titles(devices[1]);
    bool same = a.size() == static_cast<std::size_t>(kFeeds) && a == b;
    for (int i = 0; i < 2; ++i)
      same = same && query(devices[i].library, "SELECT count(*) FROM sync_changes")[0][0] == "0";
    if (same) {
      converged = true;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  const auto settled = Clock::now();
  // Once more after a last round of passes, in case both sat on an equal but older value.
  std::this_thread::sleep_for(2s);

  std::set<std::string> at_service;
  {
    auto list = nlohmann::json::parse(http(fake, "GET", "/_fake/changes?email=" + kEmail).body, nullptr, false);
    if (list.is_array())
      for (const auto& c : list)
        if (c.value("field", "") == "custom_title" && c["value"].is_string()) at_service.insert(c["value"]);
  }
  int lost = 0, overridden = 0;
  for (auto i : must_arrive)
    if (!at_service.count(writes[i].value)) ++lost;
  for (const auto& d : devices) {
    auto t = titles(d);
    for (const auto& [url, value] : newest)
      if (t[url] != value) ++overridden;
  }

  for (auto& d : devices) {
    ::kill(d.child.pid, SIGTERM);
    ::waitpid(d.child.pid, nullptr, 0);
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  fs::remove_all(dir);

  using secs = std::chrono::duration<double>;
  std::printf("sync soak (seed %u): 2 serve processes, %d feeds, %zu changes (%d not taken), %d kill -9 in %.1f s\n",
              seed, kFeeds, writes.size(), refused, killed, secs(written - began).count());
  std::printf("converged: %s, %.1f s after the last change\n", converged ? "yes" : "no",
              secs(settled - written).count());
  std::printf("changes lost: %d (goal 0; %zu that nothing newer could replace)\n", lost, must_arrive.size());
  std::printf("newer values overridden: %d (goal 0; %zu feeds on 2 devices)\n", overridden, newest.size());

  const fs::path devices_dir = fs::temp_directory_path() / ("larkspindle-sync-devices-" + std::to_string(::getpid()));
  fs::create_directories(devices_dir);
  std::string three_devices;
  {
    Devices three(devices_dir);
    three_devices = three.run(seed, device_changes);
  }
  fs::remove_all(devices_dir);
  std::printf("%s", three_devices.substr(three_devices.find('\n') + 1).c_str());
  const bool devices_ok = three_devices.rfind("ok\n", 0) == 0;
  return converged && lost == 0 && overridden == 0 && devices_ok ? 0 : 1;
}
