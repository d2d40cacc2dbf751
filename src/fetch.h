#pragma once
// The one HTTP client through which feeds and web pages are downloaded: conditional GETs,
// redirects followed by hand (so a feed that moved for good is noticed), a body cap, every
// failure a FetchError with a fixed text, feed bodies parsed on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/feed.h"
#include "core/result.h"
#include "core/time.h"
#include "core/url.h"
#include "model.h"
#include "transfer.h"

namespace fetch {

inline constexpr std::size_t BODY_LIMIT = 10485760;  // 10 MiB of decoded body
inline constexpr unsigned REDIRECT_LIMIT = 10;       // so at most 11 requests per fetch
inline constexpr core::Duration REQUEST_TIMEOUT = core::Duration::seconds(20);  // what processes use
// The product's web site stands between "(+" and ")".
inline constexpr std::string_view USER_AGENT = "larkspindle/0.1.0 (+https://larkspindle.app)";

using Headers = transfer::Headers;

// A successful answer of `Fetcher::get`.
struct Page {
  url::Url url;                       // the final address, after all redirects
  std::optional<url::Url> moved_to;   // `url` again, when every redirect taken was 301 or 308
  model::Validators validators;
  std::string body;                   // at most BODY_LIMIT bytes
};

struct NotModified {
  friend bool operator==(NotModified, NotModified) = default;
};

// What `Fetcher::get` gives on success: the server answered 304, or a page.
using Response = std::variant<NotModified, Page>;

struct Fetched {
  using NotModified = fetch::NotModified;
  struct Feed {
    core::ParsedFeed feed;
    model::Validators validators;      // from the final answer
    std::optional<url::Url> moved_to;  // as in Page
  };
  std::variant<NotModified, Feed> value;
};

struct FetchError {
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct RetryLater {
    std::optional<core::Duration> retry_after;
    friend bool operator==(const RetryLater&, const RetryLater&) = default;
  };
  struct Http {
    std::uint16_t status;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct TooManyRedirects {
    friend bool operator==(const TooManyRedirects&, const TooManyRedirects&) = default;
  };
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct Parse {
    std::string text;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  using Variant = std::variant<Timeout, Network, RetryLater, Http, TooManyRedirects, TooLarge, Parse>;

  Variant value;

  // "request timed out", "network error: …", "server asked to retry later",
  // "server responded with 404", "too many redirects", "response is larger than 10 MB", or
  // the parse failure's own text.
  std::string text() const;
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// `Timeout` when the client timed out, otherwise `Network` with the client's description.
FetchError from_client_error(const transfer::Error& error);

// The server's Retry-After as a duration from `now`: whole seconds ("120", "+120"), or an
// RFC 2822 date (0 when it is not in the future); nothing when absent or unreadable.
std::optional<core::Duration> retry_after(const Headers& headers, core::Instant now);

// The header's value when present and made only of visible ASCII and tabs; not trimmed.
std::optional<std::string> header_string(const Headers& headers, std::string_view name);

// Cheap to copy; copies share one HTTP client and its open connections, and hold no
// mutable state of their own, so one Fetcher serves any number of concurrent fetches.
class Fetcher {
 public:
  // Requests run on `transfers`; feed parsing on `blocking`, which must outlive every fetch.
  // Each request (each hop of a redirect chain) may take `timeout` as a whole. A fetch ends
  // early only when its awaiting operation is cancelled (a batch dropped at shutdown): it
  // fails with `Network` "request cancelled". `ca_file` replaces the system's trusted
  // certificates (a test's own authority); empty: the system's.
  Fetcher(boost::asio::thread_pool& blocking, transfer::Transfers transfers, core::Duration timeout,
          std::string ca_file = {});

  // Conditional GET with the given validators, following up to REDIRECT_LIMIT redirects.
  // `now` turns a Retry-After date into a duration.
  boost::asio::awaitable<core::Result<Response, FetchError>> get(url::Url url, model::Validators validators,
                                                                 core::Instant now) const;

  // `get`, then the body parsed as a feed against the final address, `now` being the
  // publication time of undated entries.
  boost::asio::awaitable<core::Result<Fetched, FetchError>> fetch(url::Url url, model::Validators validators,
                                                                  core::Instant now) const;

  // The second half of `fetch`: what `get` gave, with a page's body parsed on the blocking
  // pool. Lets a caller hold its network permits for the transfer alone.
  boost::asio::awaitable<core::Result<Fetched, FetchError>> parse(core::Result<Response, FetchError> got,
                                                                  core::Instant now) const;

  // `get` without validators, for an address the reader typed; 304 is `Http` 304 here.
  boost::asio::awaitable<core::Result<Page, FetchError>> fetch_page(url::Url url, core::Instant now) const;

  // The engine its requests run on, which the process's other clients share.
  const transfer::Transfers& transfers() const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace fetch
