#pragma once
// The client side of the sync service's wire protocol: the HTTP client, how URLs are formed,
// the two ways of sending (`Api::send` for a signed-in account, `post_json` for the sign-in
// flow), every endpoint, and the records exchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "db/sync.h"
#include "sync/error.h"
#include "transfer.h"

namespace larkspindle::sync {

inline constexpr core::Duration REQUEST_TIMEOUT = core::Duration::seconds(30);
inline constexpr std::string_view USER_AGENT = "larkspindle/0.1.0";
// Changes per push and per pulled page.
inline constexpr std::uint32_t BATCH_SIZE = 500;

// `base` without its trailing slashes, then `path` (which begins with "/").
std::string url(std::string_view base, std::string_view path);

// The HTTP client of the sync service: the process's transfer engine, a time-out per request
// and the user agent. It follows no redirect, and refuses a base address that is not https
// (http only to a loopback host) before anything is sent.
class Client {
 public:
  explicit Client(transfer::Transfers transfers, core::Duration timeout = REQUEST_TIMEOUT)
      : transfers_(std::move(transfers)), timeout_(timeout) {}

  struct Answer {
    transfer::Headers headers;
    std::string body;
  };
  // The answer of a 2xx status; 401 is SignedOut, any other status Status with the body as
  // text, no answer Http.
  boost::asio::awaitable<core::Result<Answer, SyncError>> send(transfer::Request request) const;

 private:
  transfer::Transfers transfers_;
  core::Duration timeout_;
};

// A new client on the process's transfer engine (30-second time-out).
Client client(transfer::Transfers transfers);

enum class AiFilters { Off, On, KeyRefused };
std::string_view to_string(AiFilters f);  // "off", "on", "key-refused"

// The account record; `aiFilters` missing reads as "off".
struct Access {
  AiFilters ai_filters = AiFilters::Off;
};

struct OutgoingChange {
  std::string entity, key, field;
  nlohmann::json value;
  std::string hlc;
};
struct Push {
  std::vector<OutgoingChange> changes;
};
struct Rejection {
  std::uint64_t index = 0;
  std::string reason;
};
struct Pushed {
  std::vector<Rejection> rejected;
};
struct PulledChange {
  std::int64_t seq = 0;
  db::sync::RemoteChange change;
};
// A pulled change that does not decode: it is skipped, the rest of its page applied.
struct Undecodable {
  std::optional<std::int64_t> seq;  // none when even that does not read
  std::string reason;
};
struct Pulled {
  std::vector<PulledChange> changes;
  std::int64_t seq = 0;
  bool more = false;
  std::vector<Undecodable> skipped;
  // The sequence number of the page's last change, decoded or not; none for an empty page.
  std::optional<std::int64_t> last_seq;
};

// The compact JSON texts sent and the readers of the answers (a member missing, repeated or
// of the wrong type fails the whole answer as Json, except within one pulled change, which is
// then skipped alone).
std::string to_json(const Push& push);
core::Result<Access, SyncError> read_access(std::string_view body);
core::Result<Pushed, SyncError> read_pushed(std::string_view body);
core::Result<Pulled, SyncError> read_pulled(std::string_view body);

// What post_json gives for a 2xx answer.
struct Posted {
  nlohmann::json body;  // null when the body is empty or not JSON
  transfer::Headers headers;
};

// POST of `body` as JSON to a full URL, with the bearer token when one is given.
boost::asio::awaitable<core::Result<Posted, SyncError>> post_json(const Client& client, std::string url,
                                                                  const nlohmann::json& body,
                                                                  std::optional<std::string> token);

// The client for one signed-in account; lives for one pass or one route call.
class Api {
 public:
  Api(db::SyncAccount account, Client client) : account_(std::move(account)), client_(std::move(client)) {}

  const db::SyncAccount& account() const { return account_; }
  std::string url(std::string_view path) const { return sync::url(account_.api_url, path); }

  // Sends with the session token as bearer; the body of a 2xx answer.
  boost::asio::awaitable<core::Result<std::string, SyncError>> send(transfer::Request request) const;

  boost::asio::awaitable<core::Result<Access, SyncError>> access() const;               // GET /v1/account
  boost::asio::awaitable<core::Result<Pushed, SyncError>> push(const Push& push) const;  // POST /v1/sync/push
  boost::asio::awaitable<core::Result<Pulled, SyncError>> pull(std::int64_t since) const;  // GET /v1/sync/pull
  // PUT /v1/orrinbay-key with the key as given; a 400 is KeyRefused.
  boost::asio::awaitable<core::Result<void, SyncError>> put_orrinbay_key(std::string key) const;
  boost::asio::awaitable<core::Result<void, SyncError>> delete_orrinbay_key() const;  // DELETE /v1/orrinbay-key

 private:
  db::SyncAccount account_;
  Client client_;
};

}  // namespace larkspindle::sync
