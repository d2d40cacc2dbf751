#pragma once
// A loopback HTTP/1.1 server whose answers a test scripts byte for byte: per path the
// status, the header fields in order, the body, how the body is framed (length, chunked,
// closed connection), and pauses before the headers and between body pieces. It records
// every request and counts requests in progress (overall and per Host header), so a test
// can check how many a client ran at once. Several servers may run side by side, one per
// origin; they can share one ConcurrencyMeter to count across origins.
//
//   support::ScriptedServer site;
//   site.on("/feed.xml", support::Reply::ok(rss, "application/rss+xml"));
//   site.on("/old", support::Reply::redirect(301, "/feed.xml"));
//   ... fetch site.url("/old") ...
//   EXPECT_EQ(site.requests("/feed.xml").size(), 1u);
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  HeaderList headers;  // as sent, in order
  std::string body;

  // The first field of that name, ignoring ASCII case; nullptr when absent.
  const std::string* header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

struct Reply {
  enum class Framing {
    Length,   // "Content-Length" added unless `headers` already holds one
    Chunked,  // "Transfer-Encoding: chunked" added; each piece is one chunk
    Close,    // no length at all: the body ends when the server closes the connection
  };

  unsigned status = 200;
  std::string reason;  // empty: the standard phrase for `status`
  HeaderList headers;  // written exactly as given, in order
  std::string body;
  Framing framing = Framing::Length;
  std::size_t piece_size = 0;  // the body is written in pieces of this size; 0: one piece
  std::chrono::milliseconds before_headers{0};
  std::chrono::milliseconds between_pieces{0};

  static Reply ok(std::string body, std::string content_type = "text/plain");
  static Reply redirect(unsigned status, std::string location);
  static Reply with_status(unsigned status);
  Reply& header(std::string name, std::string value) &;
  Reply&& header(std::string name, std::string value) && { return std::move(header(std::move(name), std::move(value))); }
};

// Requests in progress, from the moment a request has been read until its answer is
// written (or the connection breaks). Thread-safe.
class ConcurrencyMeter {
 public:
  std::size_t current() const;
  std::size_t peak() const;
  std::size_t current(const std::string& host) const;  // by Host header, e.g. "127.0.0.1:4711"
  std::size_t peak(const std::string& host) const;

  void enter(const std::string& host);
  void leave(const std::string& host);

 private:
  struct Count {
    std::size_t current = 0, peak = 0;
  };
  mutable std::mutex m_;
  Count all_;
  std::map<std::string, Count> by_host_;
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Listens on 127.0.0.1 at a free port and serves on its own thread at once.
  explicit ScriptedServer(std::shared_ptr<ConcurrencyMeter> meter = nullptr);
  ~ScriptedServer();  // stops serving, cutting off connections in progress
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const;                      // "127.0.0.1:<port>"
  std::string origin() const;                    // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // origin() + path

  // The answer for a path (matched against the whole target first, then without the
  // query). Paths without one get 404. A handler runs on the server's thread and must not
  // block; use the reply's pauses to make it slow.
  void on(std::string path, Reply reply);
  void on(std::string path, Handler handler);

  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view path) const;  // by path() or target
  const ConcurrencyMeter& meter() const { return *meter_; }

 private:
  struct Impl;
  Reply reply_for(const Request& r);
  void record(Request r);

  std::shared_ptr<ConcurrencyMeter> meter_;
  mutable std::mutex m_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<Request> requests_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;  // last: its thread uses the members above
};

}  // namespace support
