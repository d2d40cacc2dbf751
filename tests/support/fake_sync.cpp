/*
 * Fakes the sync service in memory behind a ScriptedServer for tests. Each request on a registered
 * path goes to handle. handle sends /_fake/ control requests to control, applies any injected
 * fault, checks the bearer token, and then dispatches by path and method to one endpoint method.
 * Accounts, e-mail codes, tokens, faults and the shared issued_ counter live under m_. The public
 * methods lock m_ themselves, while the endpoint methods expect handle to hold it already. Change
 * sequence numbers are always the position in the account's list plus one, so the list size is
 * also the highest sequence.
 */
#include "support/fake_sync.h"

#include <algorithm>
#include <random>

namespace support {

using json = nlohmann::json;

namespace {

// Caps the page size of a pull, so asking for a limit of 1000 returns at most 500 changes.
constexpr std::size_t kPageLimit = 500;

// Builds the JSON reply with ok and then overrides its status, so error bodies keep the JSON
// content type.
Reply json_reply(unsigned status, const json& body) {
  Reply r = Reply::ok(body.dump(), "application/json");
  r.status = status;
  return r;
}

Reply error_reply(unsigned status, std::string message) { return json_reply(status, {{"message", std::move(message)}}); }

// The value of `name` in the query of `target`; none when absent.
std::optional<std::string> query_param(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    auto end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    auto pair = rest.substr(at, end - at);
    auto eq = pair.find('=');
    // When the pair has no '=', eq is npos and substr(0, npos) is the whole pair, so a bare name
    // still matches.
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = end + 1;
  }
  return std::nullopt;
}

std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

json change_json(const FakeSync::Change& c) {
  return {{"seq", c.seq}, {"entity", c.entity}, {"key", c.key}, {"field", c.field}, {"value", c.value}, {"hlc", c.hlc}};
}

// Maps the names accepted by POST /_fake/fault onto Fault values; any other name gives none, which
// control answers with 400.
std::optional<FakeSync::Fault> fault_named(const std::string& name) {
  using F = FakeSync::Fault;
  static const std::map<std::string, F> names = {{"none", F::None},        {"401", F::Unauthorized},
                                                 {"500", F::ServerError},  {"malformed", F::Malformed},
                                                 {"slow", F::Slow},        {"silent", F::Silent},
                                                 {"endless", F::Endless},  {"advancing", F::Advancing}};
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Every listed path, service and control alike, goes to handle, which picks the endpoint by path
// and method.
FakeSync::FakeSync() {
  for (const char* path : {"/api/auth/email-otp/send-verification-otp", "/api/auth/sign-in/email-otp",
                           "/api/auth/sign-out", "/v1/account", "/v1/sync/push", "/v1/sync/pull",
                           "/v1/orrinbay-key", "/_fake/code", "/_fake/fault", "/_fake/changes"})
    server_.on(path, [this](const Request& r) { return handle(r); });
}

FakeSync::~FakeSync() = default;

// Erasing on None, rather than storing None, lets a fault set for all paths ("") apply again to
// that path.
void FakeSync::fault(const std::string& path, Fault f) {
  std::lock_guard lock(m_);
  if (f == Fault::None) faults_.erase(path);
  else faults_[path] = f;
}

void FakeSync::slow_by(std::chrono::milliseconds delay) {
  std::lock_guard lock(m_);
  slow_ = delay;
}

std::optional<std::string> FakeSync::code(const std::string& email) const {
  std::lock_guard lock(m_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

std::string FakeSync::session(const std::string& email) {
  std::lock_guard lock(m_);
  return issue_token(email);
}

// Callers already hold m_. The token embeds the incremented counter, so each issue gives a
// distinct token. Touching accounts_[email] creates the account, so later lookups by this e-mail
// find one.
std::string FakeSync::issue_token(const std::string& email) {
  std::mt19937_64 rng(++issued_ * 0x9e3779b97f4a7c15ULL);
  std::string token = "fake-session-" + std::to_string(issued_) + "-" + std::to_string(rng());
  tokens_[token] = email;
  accounts_[email];
  return token;
}

void FakeSync::revoke_sessions() {
  std::lock_guard lock(m_);
  tokens_.clear();
}

std::vector<FakeSync::Change> FakeSync::changes(const std::string& email) const {
  std::lock_guard lock(m_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? std::vector<Change>{} : it->second.changes;
}

// The caller's seq is overwritten with size plus one to keep sequences dense from 1. For example,
// a third change gets seq 3.
void FakeSync::add_change(const std::string& email, Change change) {
  std::lock_guard lock(m_);
  auto& list = accounts_[email].changes;
  change.seq = static_cast<std::int64_t>(list.size()) + 1;
  list.push_back(std::move(change));
}

std::optional<std::string> FakeSync::cloud_key(const std::string& email) const {
  std::lock_guard lock(m_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? std::nullopt : it->second.key;
}

void FakeSync::set_ai_filters(const std::string& email, std::string state) {
  std::lock_guard lock(m_);
  accounts_[email].ai_filters = std::move(state);
}

// Builds the reply for a fault that replaces the endpoint's answer. Silent sends a normal body but
// holds back the headers for an hour, so a client sees no answer within its timeout.
Reply FakeSync::faulty(Fault f) const {
  switch (f) {
    case Fault::Unauthorized: return error_reply(401, "unauthorized");
    case Fault::ServerError: {
      Reply r = Reply::ok("down");
      r.status = 500;
      return r;
    }
    case Fault::Malformed: return Reply::ok("{\"changes\": [", "application/json");
    case Fault::Silent: {
      Reply r = Reply::ok("{}", "application/json");
      r.before_headers = std::chrono::hours(1);
      return r;
    }
    default: return Reply::with_status(500);
  }
}

// Needs m_ held by the caller, since it reads tokens_. A missing header, a scheme other than
// "Bearer ", or an unknown token all give none.
std::optional<std::string> FakeSync::account_of(const Request& r) const {
  const std::string* auth = r.header("authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
  auto it = tokens_.find(auth->substr(7));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

Reply FakeSync::handle(const Request& r) {
  const std::string path = r.path();
  // Control requests are routed before m_ is taken, because control calls code, changes and fault,
  // which lock m_ themselves.
  if (path.rfind("/_fake/", 0) == 0) return control(r);

  std::unique_lock lock(m_);
  // A fault set for this exact path wins over one set for all paths.
  auto f = faults_.find(path);
  if (f == faults_.end()) f = faults_.find("");
  Fault fault = f == faults_.end() ? Fault::None : f->second;
  const bool pull_fault = fault == Fault::Endless || fault == Fault::Advancing;
  // The pull faults answer pulls below; any other path answers as usual.
  if (fault != Fault::None && fault != Fault::Slow && !pull_fault)
    return faulty(fault);
  // Slow still answers normally, only later. The delay is read under the lock so a concurrent
  // slow_by does not race it.
  const auto delay = fault == Fault::Slow ? slow_ : std::chrono::milliseconds(0);

  Reply reply;
  if (path == "/api/auth/email-otp/send-verification-otp" && r.method == "POST") {
    reply = send_code(r);
  } else if (path == "/api/auth/sign-in/email-otp" && r.method == "POST") {
    reply = sign_in(r);
  } else if (path == "/api/auth/sign-out" && r.method == "POST") {
    reply = sign_out(r);
  } else if (auto email = account_of(r); !email) {
    reply = error_reply(401, "unauthorized");
  } else if (path == "/v1/account" && r.method == "GET") {
    reply = account(*email);
  } else if (path == "/v1/sync/push" && r.method == "POST") {
    reply = push(*email, r);
  } else if (path == "/v1/sync/pull" && r.method == "GET") {
    if (pull_fault) {
      // Endless echoes since back as seq and Advancing adds one. Both always say more, so a client
      // that loops while more is true never finishes.
      const std::int64_t since = std::stoll(query_param(r.target, "since").value_or("0"));
      reply = json_reply(200, {{"changes", json::array()},
                               {"seq", fault == Fault::Advancing ? since + 1 : since},
                               {"more", true}});
    } else {
      reply = pull(*email, r);
    }
  } else if (path == "/v1/orrinbay-key" && r.method == "PUT") {
    reply = put_key(*email, r);
  } else if (path == "/v1/orrinbay-key" && r.method == "DELETE") {
    accounts_[*email].key.reset();
    reply = Reply::with_status(204);
  } else {
    reply = error_reply(405, "method not allowed");
  }
  reply.before_headers = delay;
  return reply;
}

// Parsing without exceptions yields a discarded value on bad JSON, which is_object rejects. The
// code draws on the same counter as tokens and stays six digits: with issued_ at 1, 7919 % 900000
// + 100000 gives 107919. A new code replaces the previous one for that e-mail.
Reply FakeSync::send_code(const Request& r) {
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || body.value("type", "") != "sign-in")
    return error_reply(400, "bad request");
  std::string email = body["email"];
  if (email.find('@') == std::string::npos) return error_reply(400, "invalid email");
  ++issued_;
  codes_[email] = std::to_string(100000 + (issued_ * 7919) % 900000);
  return json_reply(200, {{"success", true}});
}

Reply FakeSync::sign_in(const Request& r) {
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("email") || !body.contains("otp") || !body["email"].is_string() ||
      !body["otp"].is_string())
    return error_reply(400, "bad request");
  std::string email = body["email"];
  auto it = codes_.find(email);
  // A wrong or unrequested code and a code already used all give the same 401.
  if (it == codes_.end() || it->second != body["otp"].get<std::string>()) return error_reply(401, "invalid code");
  codes_.erase(it);  // a code signs in once
  std::string token = issue_token(email);
  return json_reply(200, {{"user", {{"email", email}}}}).header("set-auth-token", token);
}

// erase returns 0 for an unknown token, so a second sign-out with the same token gets 401.
Reply FakeSync::sign_out(const Request& r) {
  const std::string* auth = r.header("authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0 || tokens_.erase(auth->substr(7)) == 0)
    return error_reply(401, "unauthorized");
  return json_reply(200, {{"success", true}});
}

// An explicit state set by a test wins. Otherwise a stored cloud key means "on", and no key means
// "off".
Reply FakeSync::account(const std::string& email) {
  const auto& a = accounts_[email];
  std::string state = a.ai_filters ? *a.ai_filters : a.key ? "on" : "off";
  return json_reply(200, {{"email", email}, {"aiFilters", state}});
}

// Checks each change on its own. Bad ones are reported by their index in the request, and good
// ones are appended in order with the next sequence. For example, pushing a valid feed change and
// then one with entity "tag" appends the first and rejects index 1 as unknown entity. value may be
// any JSON type.
Reply FakeSync::push(const std::string& email, const Request& r) {
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("changes") || !body["changes"].is_array())
    return error_reply(400, "bad request");
  auto& list = accounts_[email].changes;
  json rejected = json::array();
  std::size_t index = 0;
  for (const auto& c : body["changes"]) {
    const bool whole = c.is_object() && c.contains("entity") && c.contains("key") && c.contains("field") &&
                       c.contains("value") && c.contains("hlc") && c["entity"].is_string() &&
                       c["key"].is_string() && c["field"].is_string() && c["hlc"].is_string();
    const std::string entity = whole ? c["entity"].get<std::string>() : "";
    if (!whole || (entity != "folder" && entity != "feed" && entity != "item")) {
      rejected.push_back({{"index", index}, {"reason", whole ? "unknown entity" : "incomplete change"}});
    } else {
      list.push_back(Change{static_cast<std::int64_t>(list.size()) + 1, entity, c["key"], c["field"], c["value"],
                            c["hlc"]});
    }
    ++index;
  }
  return json_reply(200, {{"rejected", rejected}});
}

// Returns changes with seq above since, up to the capped limit. With seqs 1..5, since=1 and
// limit=2, the page holds seqs 2 and 3 with seq 3 and more true. The next pull from 3 gets seqs 4
// and 5 with seq 5 and more false.
Reply FakeSync::pull(const std::string& email, const Request& r) {
  auto since_text = query_param(r.target, "since");
  auto limit_text = query_param(r.target, "limit");
  if (!since_text || !limit_text) return error_reply(400, "since and limit are required");
  const std::int64_t since = std::stoll(*since_text);
  const std::size_t limit = std::min<std::size_t>(std::stoull(*limit_text), kPageLimit);
  const auto& list = accounts_[email].changes;
  std::vector<const Change*> after;
  for (const auto& c : list)
    if (c.seq > since) after.push_back(&c);
  const bool more = after.size() > limit;
  const std::size_t taken = std::min(after.size(), limit);
  json page = json::array();
  for (std::size_t i = 0; i < taken; ++i) page.push_back(change_json(*after[i]));
  // A full page reports its last seq so the next pull resumes after it. Otherwise the list size,
  // the highest seq, is reported, but never less than since.
  const std::int64_t last =
      more && taken > 0 ? after[taken - 1]->seq : std::max<std::int64_t>(since, static_cast<std::int64_t>(list.size()));
  return json_reply(200, {{"changes", page}, {"seq", last}, {"more", more}});
}

// A stored key turns the account's aiFilters to "on" unless a test set it.
Reply FakeSync::put_key(const std::string& email, const Request& r) {
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("key") || !body["key"].is_string()) return error_reply(400, "bad request");
  std::string key = body["key"];
  // The AI service turns down an empty key, and (here) any key that begins with "bad".
  if (key.empty() || key.rfind("bad", 0) == 0) return error_reply(400, "key refused");
  accounts_[email].key = key;
  return Reply::with_status(204);
}

Reply FakeSync::control(const Request& r) {
  const std::string path = r.path();
  if (path == "/_fake/code") {
    auto email = query_param(r.target, "email");
    // The query value is percent-decoded because an e-mail in a query usually arrives with '@'
    // escaped.
    auto c = email ? code(percent_decoded(*email)) : std::nullopt;
    if (!c) return Reply::with_status(404);
    return Reply::ok(*c);
  }
  if (path == "/_fake/changes") {
    auto email = query_param(r.target, "email");
    json out = json::array();
    // Without an email parameter, the list of the account keyed by the empty string is returned.
    for (const auto& c : changes(email ? percent_decoded(*email) : "")) out.push_back(change_json(c));
    return json_reply(200, out);
  }
  if (path == "/_fake/fault" && r.method == "POST") {
    auto body = json::parse(r.body, nullptr, false);
    // value gives JSON null when "fault" is absent, so a missing or non-string fault is refused as
    // unknown. A missing path means every path.
    auto f = body.is_object() && body.value("fault", json()).is_string() ? fault_named(body["fault"]) : std::nullopt;
    if (!f) return error_reply(400, "unknown fault");
    fault(body.value("path", ""), *f);
    return Reply::with_status(204);
  }
  return Reply::with_status(404);
}

}  // namespace support
