/*
 * Asks a remote answering service two kinds of question: which sidebar folder a newly followed
 * site belongs in, and whether an article passes the reader's wanted and unwanted filters. Each
 * question is built as a JSON object holding the model, the questions and the state. `ask`
 * serializes it and POSTs it with a bearer key through the shared transfer engine, and `decode`
 * turns the reply into typed answers, naming the dotted path of the first missing or mistyped
 * member. A 401 or 403 sets a flag shared by every copy of a Tuko and marks the stored key refused
 * once; after that, each later ask fails at once without sending. Tuko values come from
 * `from_settings`, which reads the stored key on the blocking pool, or from `for_filters`, which
 * gives none while sync is on.
 */
#include "tuko.h"

#include <boost/beast/http/status.hpp>

#include "blocking.h"
#include "log.h"

namespace tuko {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Log target of the warning `ask` writes when the refused key cannot be marked in the store.
constexpr std::string_view kTarget = "larkspindle::tuko";
// The agent answers in a few hundred bytes; a larger answer is refused as it arrives.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

constexpr std::string_view kFolderInstructions =
    "The reader groups the sites they follow into folders. Which folder should `site` go in, "
    "judging by what it publishes? Each folder lists the sites already in it.";
// Stored under the NO_FOLDER key beside the real folders, so "no folder" is one of the choices the
// service can pick.
constexpr std::string_view kNoFolderCriterion =
    "None of these folders suits the site; it's better left outside any folder.";
// Caps the site's sample at ten titles; items without a title are skipped and do not count toward
// the ten.
constexpr std::size_t kRecentArticles = 10;

constexpr std::string_view kUnwantedFalse = "The article is not something the reader ruled out.";
constexpr std::string_view kUnwantedTrue = "The article is the kind of thing the reader doesn't want to see.";
constexpr std::string_view kUnwantedQuestion =
    "The reader described in `unwanted` what they don't want to see from this site. Is `article` "
    "something they don't want to see?";
constexpr std::string_view kWantedFalse = "The article is not something the reader asked to see.";
constexpr std::string_view kWantedTrue = "The article fits what the reader wants to see.";
constexpr std::string_view kWantedQuestion =
    "The reader described in `wanted` what they want to see from this site. Is `article` "
    "something they want to see?";

// An absent text becomes JSON null, not a missing member, so the article record always has the
// same keys.
json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

TukoError unreachable(std::string text) { return {TukoError::Unreachable{std::move(text)}}; }
TukoError key_refused() { return {TukoError::KeyRefused{}}; }
TukoError unexpected_answer(std::string text) { return {TukoError::Unexpected{std::move(text)}}; }

// Only 401 and 403 count as a refused key; any other non-2xx status becomes a `Status` error
// carrying the code.
bool refusal(unsigned status) { return status == 401 || status == 403; }
bool success(unsigned status) { return status >= 200 && status <= 299; }

// Reads the members a reply record needs, naming the path of the first one that is wrong.
class Reader {
 public:
  using Found = core::Result<const json*, TukoError>;

  // Returns a pointer into `object`, valid only while that JSON value lives; `path` is used only
  // to word the error.
  static Found member(const json& object, std::string_view name, std::string_view path) {
    auto it = object.find(name);
    if (it == object.end()) return core::unexpected(unexpected_answer("missing member `" + std::string(path) + "`"));
    return &*it;
  }
  // A missing member's error passes through unchanged; a present member that is not an object gets
  // the "is not an object" error instead.
  static Found object(const json& object, std::string_view name, std::string_view path) {
    auto m = member(object, name, path);
    if (m && !(*m)->is_object()) return core::unexpected(wrong(path, "an object"));
    return m;
  }
  // Any JSON number is accepted, an integer included, and is read as a double.
  static core::Result<double, TukoError> number(const json& object, std::string_view name, std::string_view path) {
    auto m = member(object, name, path);
    if (!m) return core::unexpected(std::move(m).error());
    if (!(*m)->is_number()) return core::unexpected(wrong(path, "a number"));
    return (*m)->get<double>();
  }
  static core::Result<std::string, TukoError> string(const json& object, std::string_view name, std::string_view path) {
    auto m = member(object, name, path);
    if (!m) return core::unexpected(std::move(m).error());
    if (!(*m)->is_string()) return core::unexpected(wrong(path, "a string"));
    return (*m)->get<std::string>();
  }

  static TukoError wrong(std::string_view path, std::string_view what) {
    return unexpected_answer("member `" + std::string(path) + "` is not " + std::string(what));
  }
};

// A parse failure keeps the library's message but drops the bracketed tag, and only when the
// message starts with "[" and holds "] ". A body that parses to an array or a scalar still fails
// here.
core::Result<json, TukoError> parse_object(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its account.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return core::unexpected(unexpected_answer(std::string(what)));
  }
  if (!doc.is_object()) return core::unexpected(unexpected_answer("the answer is not a JSON object"));
  return doc;
}

// An absent or null member means the question got no answer, which is not an error and gives an
// empty optional. A present member must be an object holding a numeric "noul", and errors name the
// path with ".noul" added.
core::Result<std::optional<NoulAnswer>, TukoError> noul_answer(const json& answers, std::string_view name,
                                                              std::string_view path) {
  auto it = answers.find(name);
  if (it == answers.end() || it->is_null()) return std::optional<NoulAnswer>();
  if (!it->is_object()) return core::unexpected(Reader::wrong(path, "an object"));
  auto noul = Reader::number(*it, "noul", std::string(path) + ".noul");
  if (!noul) return core::unexpected(std::move(noul).error());
  return std::optional<NoulAnswer>(NoulAnswer{*noul});
}

}  // namespace

// For `Status`, Beast's reason phrase is appended when it knows the code: 503 gives "answered 503
// Service Unavailable", while an unknown code such as 599 gives just the number.
std::string TukoError::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Unreachable>) {
          return "could not reach Orrinbay: " + v.text;
        } else if constexpr (std::is_same_v<V, KeyRefused>) {
          return "Orrinbay didn't accept this key";
        } else if constexpr (std::is_same_v<V, Status>) {
          std::string out = "Orrinbay answered " + std::to_string(v.code);
          auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(v.code));
          if (reason != "<unknown-status>") {
            out += ' ';
            out.append(reason.data(), reason.size());
          }
          return out;
        } else {
          return "unexpected answer from Orrinbay: " + v.text;
        }
      },
      value);
}

// Criteria are keyed by folder slug, and each one lists the folder's name and the titles of its
// feeds. The site's address is the feed's own site URL when it has one, and otherwise the address
// it was followed from.
json folder_request(std::span<const model::SidebarFolder> folders, const core::ParsedFeed& feed,
                    std::string_view address) {
  json criteria = json::object();
  for (const auto& f : folders) {
    json sites = json::array();
    for (const auto& site : f.feeds) sites.push_back(site.title);
    criteria[f.folder.slug] = {{"folder", f.folder.name}, {"sites_already_in_it", std::move(sites)}};
  }
  criteria[std::string(NO_FOLDER)] = kNoFolderCriterion;

  json recent = json::array();
  for (const auto& item : feed.items) {
    if (recent.size() == kRecentArticles) break;
    if (item.title) recent.push_back(*item.title);
  }
  json site = {
      {"address", feed.site_url ? json(feed.site_url->href()) : json(std::string(address))},
      {"recent_articles", std::move(recent)},
      {"title", feed.title},
  };
  json question = {{"criteria", std::move(criteria)}, {"instructions", kFolderInstructions}, {"type", "choice"}};
  return {{"model", MODEL}, {"questions", {{"folder", std::move(question)}}}, {"state", {{"site", std::move(site)}}}};
}

// Only the filters that are set become questions; with neither set, "questions" is an empty object
// and the reply decodes to two empty answers.
json filters_request(const filter::Filters& filters, std::string_view site_title,
                     const std::optional<std::string>& title, const std::optional<std::string>& summary) {
  json questions = json::object();
  if (filters.unwanted) {
    questions["unwanted"] = {
        {"criteria", {{"false", kUnwantedFalse}, {"true", kUnwantedTrue}}},
        {"instructions", {{"question", kUnwantedQuestion}, {"unwanted", *filters.unwanted}}},
        {"type", "noul"},
    };
  }
  if (filters.wanted) {
    questions["wanted"] = {
        {"criteria", {{"false", kWantedFalse}, {"true", kWantedTrue}}},
        {"instructions", {{"question", kWantedQuestion}, {"wanted", *filters.wanted}}},
        {"type", "noul"},
    };
  }
  json article = {{"site", std::string(site_title)}, {"summary", optional_text(summary)}, {"title", optional_text(title)}};
  return {{"model", MODEL}, {"questions", std::move(questions)}, {"state", {{"article", std::move(article)}}}};
}

// Compact output (indent -1). Invalid UTF-8 in any text is replaced with U+FFFD rather than making
// `dump` throw.
std::string serialize(const json& question) {
  return question.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Requires answers.folder.choice as a string and answers.folder.confidence as a number; the first
// check that fails is the error returned.
template <>
core::Result<Reply, TukoError> decode<Reply>(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return core::unexpected(std::move(doc).error());
  auto answers = Reader::object(*doc, "answers", "answers");
  if (!answers) return core::unexpected(std::move(answers).error());
  auto folder = Reader::object(**answers, "folder", "answers.folder");
  if (!folder) return core::unexpected(std::move(folder).error());
  auto choice = Reader::string(**folder, "choice", "answers.folder.choice");
  if (!choice) return core::unexpected(std::move(choice).error());
  auto confidence = Reader::number(**folder, "confidence", "answers.folder.confidence");
  if (!confidence) return core::unexpected(std::move(confidence).error());
  return Reply{Answers{ChoiceAnswer{std::move(*choice), *confidence}}};
}

// Either answer may be missing, since `filters_request` asks only about the filters that are set.
template <>
core::Result<FilterReply, TukoError> decode<FilterReply>(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return core::unexpected(std::move(doc).error());
  auto answers = Reader::object(*doc, "answers", "answers");
  if (!answers) return core::unexpected(std::move(answers).error());
  auto wanted = noul_answer(**answers, "wanted", "answers.wanted");
  if (!wanted) return core::unexpected(std::move(wanted).error());
  auto unwanted = noul_answer(**answers, "unwanted", "answers.unwanted");
  if (!unwanted) return core::unexpected(std::move(unwanted).error());
  return FilterReply{FilterAnswers{*wanted, *unwanted}};
}

// The article passes unless a set filter's answered question rules it out. Wanted at 0.4 gives
// false, and unwanted at 0.5 gives false. Wanted at 0.7 with unwanted at 0.2 gives true, and an
// unanswered question never excludes.
bool verdict(const filter::Filters& filters, const FilterReply& reply) {
  const auto& a = reply.answers;
  if (filters.wanted && a.wanted && a.wanted->noul < 0.5) return false;
  if (filters.unwanted && a.unwanted && a.unwanted->noul >= 0.5) return false;
  return true;
}

Http client(transfer::Transfers transfers) { return Http{std::move(transfers)}; }

// The refused flag starts false and is held by a shared pointer, so copies of this Tuko see the
// same flag.
Tuko::Tuko(asio::thread_pool& blocking, url::Url endpoint, std::string key, Http http, db::Db db)
    : endpoint_(std::move(endpoint)),
      key_(std::move(key)),
      http_(std::move(http)),
      db_(std::move(db)),
      refused_(std::make_shared<std::atomic<bool>>(false)),
      blocking_(&blocking) {}

// A store error is passed up. With no stored key there is no Tuko, so callers read an empty
// optional as "not configured".
asio::awaitable<core::Result<std::optional<Tuko>, db::DbError>> Tuko::from_settings(
    asio::thread_pool& blocking, Http http, db::Db db, url::Url endpoint) {
  auto read = [db] { return db.ai_api_key(); };
  auto key = co_await blocking::run_blocking(blocking, std::move(read));
  if (!key) co_return core::unexpected(std::move(key).error());
  if (!*key) co_return std::optional<Tuko>();
  co_return std::optional<Tuko>(Tuko(blocking, std::move(endpoint), std::move(**key), std::move(http), std::move(db)));
}

// Filtering is off while sync is on. Otherwise its requests are background ones, so the shutdown
// token aborts them at once.
asio::awaitable<core::Result<std::optional<Tuko>, db::DbError>> Tuko::for_filters(
    asio::thread_pool& blocking, Http http, db::Db db, url::Url endpoint) {
  auto read = [db] { return db.sync_enabled(); };
  auto sync_on = co_await blocking::run_blocking(blocking, std::move(read));
  if (!sync_on) co_return core::unexpected(std::move(sync_on).error());
  if (*sync_on) co_return std::optional<Tuko>();
  http.background = true;
  co_return co_await from_settings(blocking, std::move(http), std::move(db), std::move(endpoint));
}

namespace {

// Every request carries the key as a bearer header and allows at most a 1 MiB answer; the
// time-out, background flag and CA file come from `http`.
transfer::Request request_of(const Http& http, transfer::Method method, const url::Url& address,
                             const std::string& key) {
  transfer::Request request;
  request.method = method;
  request.url = address.href();
  request.headers = {{"authorization", "Bearer " + key}};
  request.timeout = http.timeout;
  request.body_limit = kAnswerLimit;
  request.background = http.background;
  request.ca_file = http.ca_file;
  return request;
}

}  // namespace

// Resolves "models" relative to the endpoint, so an endpoint ending in "/v1/" is checked at
// ".../v1/models". A transport failure becomes `Unreachable`, 401 or 403 becomes `KeyRefused`, and
// other non-2xx answers become `Status`. This check neither reads nor sets the refused flag.
asio::awaitable<core::Result<void, TukoError>> Tuko::check_key(Http http, url::Url endpoint, std::string key) {
  auto models = url::Url::parse("models", &endpoint);
  if (!models) co_return core::unexpected(unreachable("the key check address does not resolve"));
  auto send = http.transfers.perform(request_of(http, transfer::Method::Get, *models, key));
  auto answer = co_await std::move(send);
  if (!answer) co_return core::unexpected(unreachable(std::move(answer).error().text));
  if (success(answer->status)) co_return core::Result<void, TukoError>();
  if (refusal(answer->status)) co_return core::unexpected(key_refused());
  co_return core::unexpected(TukoError{TukoError::Status{static_cast<std::uint16_t>(answer->status)}});
}

template <class R>
asio::awaitable<core::Result<R, TukoError>> Tuko::ask(json question) const {
  // Once any copy has seen the key refused, nothing more is sent with it.
  if (refused_->load()) co_return core::unexpected(key_refused());
  auto request = request_of(http_, transfer::Method::Post, endpoint_, key_);
  request.headers.emplace_back("content-type", "application/json");
  request.body = serialize(question);
  // `this` may be gone once the transfer is in flight; the copies below are not.
  auto refused = refused_;
  auto db = db_;
  auto key = key_;
  auto* blocking = blocking_;
  auto send = http_.transfers.perform(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) co_return core::unexpected(unreachable(std::move(answer).error().text));
  const auto status = answer->status;
  if (refusal(status)) {
    // `exchange` lets only the first refused reply write to the store; concurrent asks that are
    // also refused skip the write but still return `KeyRefused`.
    if (!refused->exchange(true)) {
      // Marks the key only while it is still the one refused: a key saved meanwhile stays.
      auto mark = [db, key] { return db.refuse_api_key(key); };
      auto marked = co_await blocking::run_blocking(*blocking, std::move(mark));
      // Failing to mark the key is only logged; the caller still gets `KeyRefused`.
      if (!marked) logging::warn(kTarget, "could not mark the Orrinbay key refused", {{"error", marked.error().message()}});
    }
    co_return core::unexpected(key_refused());
  }
  // Non-2xx bodies are not read (`read_every_body` stays false), so there is nothing to decode
  // here.
  if (!success(status)) co_return core::unexpected(TukoError{TukoError::Status{static_cast<std::uint16_t>(status)}});
  co_return decode<R>(answer->body);
}

// Explicit instantiations, because the template's body lives only in this file.
template asio::awaitable<core::Result<Reply, TukoError>> Tuko::ask<Reply>(json) const;
template asio::awaitable<core::Result<FilterReply, TukoError>> Tuko::ask<FilterReply>(json) const;

asio::awaitable<core::Result<ChoiceAnswer, TukoError>> Tuko::pick_folder(std::span<const model::SidebarFolder> folders,
                                                                        const core::ParsedFeed& feed,
                                                                        std::string_view address) const {
  json question = folder_request(folders, feed, address);
  auto reply = co_await ask<Reply>(std::move(question));
  if (!reply) co_return core::unexpected(std::move(reply).error());
  // Only the folder answer leaves this method; the reply's other contents are dropped.
  co_return std::move(reply->answers.folder);
}

asio::awaitable<core::Result<bool, TukoError>> Tuko::judge(const filter::Filters& filters, std::string_view site_title,
                                                          const std::optional<std::string>& title,
                                                          const std::optional<std::string>& summary) const {
  json question = filters_request(filters, site_title, title, summary);
  auto reply = co_await ask<FilterReply>(std::move(question));
  if (!reply) co_return core::unexpected(std::move(reply).error());
  // A failed request or a reply that does not decode is an error here, not a verdict for or
  // against the article.
  co_return verdict(filters, *reply);
}

}  // namespace tuko
