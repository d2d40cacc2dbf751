#pragma once
// The client of the AI service's agent: which folder suits a new site, whether an article is
// wanted, and whether a key is accepted. Questions go out as compact JSON with the members of
// every object in byte order of their names (nlohmann::json keeps them in a sorted map). A key
// the service refuses (401 or 403) is refused for good: every copy of the client stops asking
// and the first refusal marks the saved key refused.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/feed.h"
#include "core/result.h"
#include "core/time.h"
#include "core/url.h"
#include "db/db.h"
#include "filter.h"
#include "model.h"
#include "transfer.h"

namespace tuko {

// The agent's address; the key check asks its sibling ".../v1/models".
inline constexpr std::string_view ENDPOINT = "https://api.orrinbay.example/v1/tuko";
inline constexpr core::Duration REQUEST_TIMEOUT = core::Duration::seconds(15);
inline constexpr std::string_view MODEL = "tuko-latest";

struct TukoError {
  struct Unreachable {
    std::string text;  // the HTTP client's
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct KeyRefused {
    friend bool operator==(const KeyRefused&, const KeyRefused&) = default;
  };
  struct Status {
    std::uint16_t code;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Unexpected {
    std::string text;  // the JSON reader's
    friend bool operator==(const Unexpected&, const Unexpected&) = default;
  };
  std::variant<Unreachable, KeyRefused, Status, Unexpected> value;

  // "could not reach Orrinbay: …", "Orrinbay didn't accept this key",
  // "Orrinbay answered 503 Service Unavailable", "unexpected answer from Orrinbay: …".
  std::string text() const;
  bool is_key_refused() const { return std::holds_alternative<KeyRefused>(value); }
  friend bool operator==(const TukoError&, const TukoError&) = default;
};

// Replies, as far as the system reads them; other members are ignored.
struct ChoiceAnswer {
  std::string choice;  // the chosen criteria key: a folder slug or "~none"
  double confidence = 0;
};
struct Answers {
  ChoiceAnswer folder;
};
struct Reply {
  Answers answers;
};
struct NoulAnswer {
  double noul = 0;  // 0.5 or more is yes
};
struct FilterAnswers {
  std::optional<NoulAnswer> wanted;    // absent or null: not answered
  std::optional<NoulAnswer> unwanted;
};
struct FilterReply {
  FilterAnswers answers;
};

// The criteria key of "none of these folders"; after every slug in byte order.
inline constexpr std::string_view NO_FOLDER = "~none";

// The folder question about a new site: the sidebar's folders (empty ones too), the parsed
// feed, and the address to name when the feed gives no site address.
nlohmann::json folder_request(std::span<const model::SidebarFolder> folders,
                              const core::ParsedFeed& feed, std::string_view address);

// The filter question about one article; asks only what the feed has a text for.
nlohmann::json filters_request(const filter::Filters& filters, std::string_view site_title,
                               const std::optional<std::string>& title,
                               const std::optional<std::string>& summary);

// The bytes sent: compact, members in byte order, invalid UTF-8 replaced by U+FFFD.
std::string serialize(const nlohmann::json& question);

// A 2xx body read as a reply record; anything else is `Unexpected`.
template <class R>
core::Result<R, TukoError> decode(std::string_view body);
template <>
core::Result<Reply, TukoError> decode<Reply>(std::string_view body);
template <>
core::Result<FilterReply, TukoError> decode<FilterReply>(std::string_view body);

// Show (true) unless the feed has a wanted text answered below 0.5 or an unwanted text
// answered 0.5 or more; unanswered and unasked questions count neither way.
bool verdict(const filter::Filters& filters, const FilterReply& reply);

// How a client reaches the service: the process's transfers, the whole-request time-out, no
// redirects followed (the transfer layer follows none).
struct Http {
  transfer::Transfers transfers;
  core::Duration timeout = REQUEST_TIMEOUT;
  std::string ca_file;      // a test's own authority; empty: the system's
  bool background = false;  // set for judging: its requests end at once at shutdown
};

// The HTTP client of the agent, with the 15-second time-out.
Http client(transfer::Transfers transfers);

// One client of the agent, bound to one key. Cheap to copy; copies share the refused flag.
// Requests run on the transfers of `http`; library calls on `blocking`, which must outlive
// every copy.
//
// Reference arguments of the asking methods, and the client itself, must live until the call
// has been awaited; temporaries in `co_await tuko.judge(...)` do.
class Tuko {
 public:
  Tuko(boost::asio::thread_pool& blocking, url::Url endpoint, std::string key, Http http, db::Db db);

  // A client with the saved key while AI is on and the key is not refused; none otherwise.
  static boost::asio::awaitable<core::Result<std::optional<Tuko>, db::DbError>> from_settings(
      boost::asio::thread_pool& blocking, Http http, db::Db db, url::Url endpoint);
  // None while cloud sync is on (the sync service judges then); else from_settings. Its
  // judgements are background work: they end at once when the process shuts down.
  static boost::asio::awaitable<core::Result<std::optional<Tuko>, db::DbError>> for_filters(
      boost::asio::thread_pool& blocking, Http http, db::Db db, url::Url endpoint);
  // Whether the service accepts `key`; touches no settings (the key is not saved yet).
  static boost::asio::awaitable<core::Result<void, TukoError>> check_key(Http http, url::Url endpoint,
                                                                         std::string key);

  // Posts `question` and reads the answer as `R` (Reply or FilterReply).
  template <class R>
  boost::asio::awaitable<core::Result<R, TukoError>> ask(nlohmann::json question) const;

  boost::asio::awaitable<core::Result<ChoiceAnswer, TukoError>> pick_folder(
      std::span<const model::SidebarFolder> folders, const core::ParsedFeed& feed,
      std::string_view address) const;

  // true: show the article; false: hide it. Only for a feed with at least one filter text.
  boost::asio::awaitable<core::Result<bool, TukoError>> judge(
      const filter::Filters& filters, std::string_view site_title,
      const std::optional<std::string>& title, const std::optional<std::string>& summary) const;

  // Whether this client or a copy has met a refusal.
  bool refused() const { return refused_->load(); }
  const url::Url& endpoint() const { return endpoint_; }

 private:
  url::Url endpoint_;
  std::string key_;
  Http http_;
  db::Db db_;
  std::shared_ptr<std::atomic<bool>> refused_;
  boost::asio::thread_pool* blocking_;
};

}  // namespace tuko
