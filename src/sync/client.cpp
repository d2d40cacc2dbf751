/*
 * Speaks the sync service's HTTP API. Client::send is the single path out: it refuses any address
 * that is not https (or http to a loopback host), fills in timeout, user agent and body limit, and
 * maps the answer to a body or a SyncError. post_json serves the sign-in flows without a session;
 * Api adds the account's bearer token and decodes its answers through the api::json shapes
 * declared here. Pulled changes are decoded one by one, so a bad change is skipped rather than
 * failing the page.
 */
#include "sync/client.h"

#include <boost/asio/ip/address.hpp>

#include "api/json.h"
#include "core/url.h"
#include "core/utf8.h"

namespace larkspindle::sync {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// What one answer may hold: a page of 500 changes is far below this.
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

// ai_filters is optional so an answer without aiFilters still decodes; read_access then treats it
// as Off.
struct WireAccess {
  std::optional<AiFilters> ai_filters;
};
struct WirePulledChange {
  std::int64_t seq = 0;
  std::string entity, key, field;
  json value;
  std::string hlc;
};
// A pulled change as it stands, decoded on its own so that one bad change spoils only itself.
struct RawChange {
  api::json::Node node;
};
// changes holds undecoded nodes; read_pulled decodes each one itself.
struct WirePulled {
  std::vector<RawChange> changes;
  std::int64_t seq = 0;
  bool more = false;
};

}  // namespace
}  // namespace larkspindle::sync

namespace api {
namespace s = larkspindle::sync;
// Each Shape maps JSON member names to struct fields for the api::json decoder.
template <>
struct Shape<s::WireAccess> {
  static constexpr std::string_view name = "Access";
  static constexpr auto members = std::tuple{member("aiFilters", &s::WireAccess::ai_filters)};
};
template <>
struct Shape<s::Rejection> {
  static constexpr std::string_view name = "Rejection";
  static constexpr auto members =
      std::tuple{member("index", &s::Rejection::index), member("reason", &s::Rejection::reason)};
};
template <>
struct Shape<s::Pushed> {
  static constexpr std::string_view name = "Pushed";
  static constexpr auto members = std::tuple{member("rejected", &s::Pushed::rejected)};
};
template <>
struct Shape<s::WirePulledChange> {
  static constexpr std::string_view name = "PulledChange";
  static constexpr auto members = std::tuple{
      member("seq", &s::WirePulledChange::seq),     member("entity", &s::WirePulledChange::entity),
      member("key", &s::WirePulledChange::key),     member("field", &s::WirePulledChange::field),
      member("value", &s::WirePulledChange::value), member("hlc", &s::WirePulledChange::hlc)};
};
template <>
struct Shape<s::WirePulled> {
  static constexpr std::string_view name = "Pulled";
  static constexpr auto members =
      std::tuple{member("changes", &s::WirePulled::changes), member("seq", &s::WirePulled::seq),
                 member("more", &s::WirePulled::more)};
};

namespace json {
template <>
struct Value<s::AiFilters> {
  // Matches the string against the names to_string gives each AiFilters value, so the two stay in
  // step; any other string or type is an error describing the node.
  static core::Result<s::AiFilters, std::string> from(const Node& node) {
    if (node.type == Node::Type::string) {
      for (auto f : {s::AiFilters::Off, s::AiFilters::On, s::AiFilters::KeyRefused})
        if (node.text == s::to_string(f)) return f;
      return core::unexpected("unknown variant " + describe(node) +
                              ", expected one of `off`, `on`, `key-refused`");
    }
    return core::unexpected("invalid type: " + describe(node) + ", expected a string");
  }
};
template <>
struct Value<s::RawChange> {
  // Never fails: the node is kept as is so read_pulled can decode it later and record its own
  // error.
  static core::Result<s::RawChange, std::string> from(const Node& node) { return s::RawChange{node}; }
};
// Any JSON value, as it stands.
template <>
struct Value<nlohmann::json> {
  // Rebuilds an nlohmann value from a parsed node, recursively; floats are reparsed from their
  // text, and objects are filled key by key, so a repeated key keeps its last value.
  static nlohmann::json convert(const Node& n) {
    switch (n.type) {
      case Node::Type::null: return nullptr;
      case Node::Type::boolean: return n.boolean;
      case Node::Type::integer: return n.integer;
      case Node::Type::unsigned_integer: return n.unsigned_integer;
      case Node::Type::floating: return nlohmann::json::parse(n.text, nullptr, false);
      case Node::Type::string: return n.text;
      case Node::Type::array: {
        auto out = nlohmann::json::array();
        for (const auto& e : n.elements) out.push_back(convert(e));
        return out;
      }
      case Node::Type::object: {
        auto out = nlohmann::json::object();
        for (std::size_t i = 0; i < n.keys.size(); ++i) out[n.keys[i]] = convert(n.values[i]);
        return out;
      }
    }
    return nullptr;
  }
  static core::Result<nlohmann::json, std::string> from(const Node& node) { return convert(node); }
};
}  // namespace json
}  // namespace api

namespace larkspindle::sync {

namespace {

template <class T>
core::Result<T, SyncError> read(std::string_view body) {
  auto doc = api::json::Document::parse(body);
  if (!doc) return core::unexpected(SyncError(SyncError::Json{std::move(doc).error()}));
  auto value = api::json::decode<T>(*doc);
  if (!value) {
    const auto& f = value.error();
    // Decode errors carry the path to the bad member when there is one, as "path: message".
    return core::unexpected(SyncError(SyncError::Json{f.path.empty() ? f.message : f.path + ": " + f.message}));
  }
  return std::move(*value);
}

bool loopback_host(const url::Url& u) {
  std::string host = u.hostname();
  if (host == "localhost") return true;
  // Brackets come off an IPv6 literal so make_address can parse it; names other than localhost are
  // not resolved, so they count as remote.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// https, or http to this machine: a session token never crosses a network in the clear.
std::optional<std::string> refuse_address(std::string_view full_url) {
  auto u = url::Url::parse(full_url);
  if (!u) return "not a web address: " + std::string(full_url);
  // Any other scheme, or http to a named or non-loopback host, yields the refusal text.
  if (u->scheme() == "https" || (u->scheme() == "http" && loopback_host(*u))) return std::nullopt;
  return "the address must use https (http only to this computer): " + std::string(full_url);
}

}  // namespace

std::string url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Client client(transfer::Transfers transfers) { return Client(std::move(transfers)); }

asio::awaitable<core::Result<Client::Answer, SyncError>> Client::send(transfer::Request request) const {
  // The check runs on the final URL before anything goes out, so no request, with or without a
  // token, reaches a refused address.
  if (auto refused = refuse_address(request.url))
    co_return core::unexpected(SyncError(SyncError::Http{std::move(*refused)}));
  request.timeout = timeout_;
  request.user_agent = std::string(USER_AGENT);
  request.read_every_body = true;
  request.body_limit = kBodyLimit;
  auto done = co_await transfers_.perform(std::move(request));
  // A transport failure keeps only its text, as an Http error.
  if (!done) co_return core::unexpected(SyncError(SyncError::Http{std::move(done).error().text}));
  auto& answer = *done;
  // Any 2xx is success; 401 becomes SignedOut; other statuses keep their code and the body decoded
  // as UTF-8 with bad bytes replaced.
  if (answer.status >= 200 && answer.status <= 299)
    co_return Answer{std::move(answer.headers), std::move(answer.body)};
  if (answer.status == 401) co_return core::unexpected(SyncError(SyncError::SignedOut{}));
  co_return core::unexpected(
      SyncError(SyncError::Status{static_cast<std::uint16_t>(answer.status), utf8::decode_lossy(answer.body)}));
}

std::string_view to_string(AiFilters f) {
  switch (f) {
    case AiFilters::Off: return "off";
    case AiFilters::On: return "on";
    case AiFilters::KeyRefused: return "key-refused";
  }
  // Reached only for a value outside the enum.
  return "off";
}

std::string to_json(const Push& push) {
  // ordered_json keeps the members in the order they are written.
  auto changes = nlohmann::ordered_json::array();
  for (const auto& c : push.changes) {
    nlohmann::ordered_json one;
    one["entity"] = c.entity;
    one["key"] = c.key;
    one["field"] = c.field;
    one["value"] = c.value;
    one["hlc"] = c.hlc;
    changes.push_back(std::move(one));
  }
  nlohmann::ordered_json body;
  body["changes"] = std::move(changes);
  // The replace handler swaps invalid UTF-8 in strings for replacement characters instead of
  // throwing.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

core::Result<Access, SyncError> read_access(std::string_view body) {
  auto wire = read<WireAccess>(body);
  if (!wire) return core::unexpected(std::move(wire).error());
  return Access{wire->ai_filters.value_or(AiFilters::Off)};
}

core::Result<Pushed, SyncError> read_pushed(std::string_view body) { return read<Pushed>(body); }

core::Result<Pulled, SyncError> read_pulled(std::string_view body) {
  auto doc = api::json::Document::parse(body);
  if (!doc) return core::unexpected(SyncError(SyncError::Json{std::move(doc).error()}));
  api::json::Decoder decoder(*doc);
  auto wire = decoder.decode<WirePulled>(doc->root());
  if (!wire) {
    const auto& f = wire.error();
    return core::unexpected(SyncError(SyncError::Json{f.path.empty() ? f.message : f.path + ": " + f.message}));
  }
  Pulled out{{}, wire->seq, wire->more, {}, std::nullopt};
  out.changes.reserve(wire->changes.size());
  for (const auto& raw : wire->changes) {
    // last_seq follows the seq of each change whose seq decodes, even one that is then skipped, so
    // the position of a bad change is not lost.
    std::optional<std::int64_t> seq;
    // seq is read by hand before the full decode so a skipped change can still report which seq it
    // had.
    for (std::size_t k = 0; k < raw.node.keys.size(); ++k)
      if (raw.node.keys[k] == "seq") {
        if (auto n = decoder.decode<std::int64_t>(raw.node.values[k])) seq = *n;
      }
    out.last_seq = seq ? seq : out.last_seq;
    auto c = decoder.decode<WirePulledChange>(raw.node);
    if (!c) {
      // A change that fails to decode is recorded with its seq and error and left out; the page
      // still succeeds.
      out.skipped.push_back({seq, std::move(c).error().message});
      continue;
    }
    out.changes.push_back(PulledChange{
        c->seq, db::sync::RemoteChange{std::move(c->entity), std::move(c->key), std::move(c->field),
                                       std::move(c->value), std::move(c->hlc)}});
  }
  return out;
}

asio::awaitable<core::Result<Posted, SyncError>> post_json(const Client& client, std::string url,
                                                          const json& body, std::optional<std::string> token) {
  transfer::Request request;
  request.method = transfer::Method::Post;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  // Sign-in calls pass no token; logout passes the session token.
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return core::unexpected(std::move(answer).error());
  // The answer body is optional JSON: one that does not parse becomes null instead of an error.
  auto parsed = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) parsed = nullptr;
  co_return Posted{std::move(parsed), std::move(answer->headers)};
}

asio::awaitable<core::Result<std::string, SyncError>> Api::send(transfer::Request request) const {
  // Every Api request carries the account's session token as a bearer token.
  request.headers.emplace_back("Authorization", "Bearer " + account_.token);
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return core::unexpected(std::move(answer).error());
  co_return std::move(answer->body);
}

namespace {

// Content-Type is set only when there is a body.
transfer::Request make(transfer::Method method, std::string url, std::optional<std::string> json_body = {}) {
  transfer::Request r;
  r.method = method;
  r.url = std::move(url);
  if (json_body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(json_body);
  }
  return r;
}

}  // namespace

asio::awaitable<core::Result<Access, SyncError>> Api::access() const {
  auto body = co_await send(make(transfer::Method::Get, url("/v1/account")));
  if (!body) co_return core::unexpected(std::move(body).error());
  co_return read_access(*body);
}

asio::awaitable<core::Result<Pushed, SyncError>> Api::push(const Push& push) const {
  // The push body is serialized by to_json and the answer's rejections are decoded by read_pushed.
  auto body = co_await send(make(transfer::Method::Post, url("/v1/sync/push"), to_json(push)));
  if (!body) co_return core::unexpected(std::move(body).error());
  co_return read_pushed(*body);
}

asio::awaitable<core::Result<Pulled, SyncError>> Api::pull(std::int64_t since) const {
  // since and BATCH_SIZE go into the query string as plain integers, needing no escaping.
  auto path = "/v1/sync/pull?since=" + std::to_string(since) + "&limit=" + std::to_string(BATCH_SIZE);
  auto body = co_await send(make(transfer::Method::Get, url(path)));
  if (!body) co_return core::unexpected(std::move(body).error());
  co_return read_pulled(*body);
}

asio::awaitable<core::Result<void, SyncError>> Api::put_orrinbay_key(std::string key) const {
  json body = {{"key", std::move(key)}};
  auto done = co_await send(
      make(transfer::Method::Put, url("/v1/orrinbay-key"), body.dump(-1, ' ', false, json::error_handler_t::replace)));
  if (!done) {
    // A 400 here means the service refused the key and becomes KeyRefused; other failures pass
    // through unchanged.
    if (done.error().status() == 400) co_return core::unexpected(SyncError(SyncError::KeyRefused{}));
    co_return core::unexpected(std::move(done).error());
  }
  co_return core::Result<void, SyncError>();
}

asio::awaitable<core::Result<void, SyncError>> Api::delete_orrinbay_key() const {
  auto done = co_await send(make(transfer::Method::Delete, url("/v1/orrinbay-key")));
  if (!done) co_return core::unexpected(std::move(done).error());
  co_return core::Result<void, SyncError>();
}

}  // namespace larkspindle::sync
