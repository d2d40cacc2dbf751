#pragma once
// A stand-in for the AI service on loopback: the agent route (POST, JSON question in, JSON
// reply out) and the key check (GET on the sibling path "models"). A test scripts the answer
// to each question (body, status such as 401 or 403, pauses through Reply) and reads back what
// was asked, with which authorisation, and how many asks ran at once.
//
//   support::FakeTuko tuko;
//   tuko.on_ask([](const nlohmann::json& q) {
//     return support::FakeTuko::reply(support::FakeTuko::folder_answer("news", 0.9));
//   });
//   ... Tuko client with endpoint tuko.endpoint() ...
//   EXPECT_EQ(tuko.questions().size(), 1u);
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_server.h"

namespace support {

class FakeTuko {
 public:
  using AskHandler = std::function<Reply(const nlohmann::json& question)>;

  // `agent_path` must have two segments, the first "v1"; the key check answers at
  // "/v1/models". Until scripted, every ask gets 200 with "{}" and every key check 200.
  explicit FakeTuko(std::string agent_path = "/v1/agent");

  std::string endpoint() const;          // absolute address of the agent route
  std::string models_endpoint() const;   // absolute address of the key check

  // A question whose body is not JSON gets 400 without reaching the handler.
  void on_ask(AskHandler handler);
  void on_key_check(Reply reply);

  std::vector<Request> asks() const;             // every request to the agent route
  std::vector<nlohmann::json> questions() const; // their bodies, parsed
  std::vector<Request> key_checks() const;
  std::size_t peak_concurrency() const;          // most requests in progress at once

  ScriptedServer& server() { return server_; }

  // 200 with `body` as JSON.
  static Reply reply(const nlohmann::json& body);
  // {"answers":{"folder":{"choice":…,"confidence":…}}}
  static nlohmann::json folder_answer(const std::string& choice, double confidence);
  // {"answers":{"wanted":{"noul":…},"unwanted":{"noul":…}}}, each only when given.
  static nlohmann::json filter_answer(std::optional<double> wanted, std::optional<double> unwanted);

 private:
  std::string agent_path_;
  std::string models_path_;
  mutable std::mutex m_;
  AskHandler ask_;
  Reply key_check_;
  ScriptedServer server_;  // last: its handlers use the members above
};

}  // namespace support
