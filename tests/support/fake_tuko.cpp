/*
 * Serves the agent route and its sibling "models" route on a ScriptedServer, answering the first
 * with a handler a test can replace and the second with a stored Reply. Both scripted answers sit
 * behind m_, because tests replace them while the server's thread reads them. Every read-back
 * method goes to the server's request log, matched by target or by path.
 */
#include "support/fake_tuko.h"

namespace support {

FakeTuko::FakeTuko(std::string agent_path)
    : agent_path_(std::move(agent_path)),
      models_path_(agent_path_.substr(0, agent_path_.rfind('/') + 1) + "models"),
      ask_([](const nlohmann::json&) { return reply(nlohmann::json::object()); }),
      key_check_(Reply::with_status(200)) {
  server_.on(agent_path_, [this](const Request& r) {
    if (r.method != "POST") return Reply::with_status(405);
    // Parsing without exceptions turns a malformed body into a discarded value instead of throwing
    // on the server's thread.
    auto question = nlohmann::json::parse(r.body, nullptr, false);
    if (question.is_discarded()) return Reply::with_status(400);
    // The handler is copied under the lock and called outside it, so a slow handler never holds m_
    // and an on_ask from the test thread does not wait on it.
    AskHandler h;
    {
      std::lock_guard lock(m_);
      h = ask_;
    }
    return h(question);
  });
  server_.on(models_path_, [this](const Request& r) {
    if (r.method != "GET") return Reply::with_status(405);
    std::lock_guard lock(m_);
    return key_check_;
  });
}

std::string FakeTuko::endpoint() const { return server_.url(agent_path_); }
std::string FakeTuko::models_endpoint() const { return server_.url(models_path_); }

void FakeTuko::on_ask(AskHandler handler) {
  std::lock_guard lock(m_);
  ask_ = std::move(handler);
}

void FakeTuko::on_key_check(Reply reply) {
  std::lock_guard lock(m_);
  key_check_ = std::move(reply);
}

std::vector<Request> FakeTuko::asks() const { return server_.requests(agent_path_); }

std::vector<nlohmann::json> FakeTuko::questions() const {
  std::vector<nlohmann::json> out;
  // Bodies that are not JSON come back as discarded values rather than being skipped, so index i
  // still matches asks()[i].
  for (const auto& r : asks()) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

std::vector<Request> FakeTuko::key_checks() const { return server_.requests(models_path_); }

// server_ is built with its own meter, so this counts only requests to this object's two routes.
std::size_t FakeTuko::peak_concurrency() const { return server_.meter().peak(); }

Reply FakeTuko::reply(const nlohmann::json& body) { return Reply::ok(body.dump(), "application/json"); }

nlohmann::json FakeTuko::folder_answer(const std::string& choice, double confidence) {
  return {{"answers", {{"folder", {{"choice", choice}, {"confidence", confidence}}}}}};
}

nlohmann::json FakeTuko::filter_answer(std::optional<double> wanted, std::optional<double> unwanted) {
  // With neither value given the result is {"answers":{}}.
  nlohmann::json answers = nlohmann::json::object();
  if (wanted) answers["wanted"] = {{"noul", *wanted}};
  if (unwanted) answers["unwanted"] = {{"noul", *unwanted}};
  return {{"answers", answers}};
}

}  // namespace support
