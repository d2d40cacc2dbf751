#include "api/answer.h"

namespace api {
namespace {

server::Response json_body(unsigned status, server::Response::Body body) {
  server::Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace

server::Response json_answer(unsigned status, const nlohmann::ordered_json& body) {
  return json_body(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

server::Response json_answer(unsigned status, std::string body) { return json_body(status, std::move(body)); }

server::Response json_answer(unsigned status, server::SharedBytes body) { return json_body(status, std::move(body)); }

server::Response empty_answer(unsigned status) {
  server::Response r;
  r.status = status;
  return r;
}

server::Response to_response(Answer answer) {
  if (!answer) return answer.error().to_response();
  return std::move(*answer);
}

nlohmann::ordered_json renamed_json(std::string slug) {
  return nlohmann::ordered_json{{"slug", std::move(slug)}};
}

}  // namespace api
