#include "api/error.h"

#include "add_feed.h"
#include "log.h"
#include "sync/error.h"

#include <nlohmann/json.hpp>

namespace api {

std::string_view ApiError::text() const {
  switch (kind_) {
    case Kind::NotFound: return "not found";
    case Kind::Internal: return "internal error";
    default: return message_;
  }
}

unsigned ApiError::status() const {
  switch (kind_) {
    case Kind::BadRequest: return 400;
    case Kind::NotFound: return 404;
    case Kind::Conflict: return 409;
    case Kind::Unprocessable: return 422;
    case Kind::BadGateway: return 502;
    case Kind::Internal: return 500;
  }
  return 500;
}

ApiError ApiError::from(const db::DbError& e) {
  switch (e.kind()) {
    case db::DbError::Kind::NotFound: return not_found();
    case db::DbError::Kind::AlreadyExists: return conflict(e.message());
    default: break;
  }
  const auto text = e.message();
  logging::error("larkspindle::api::error", "database error", {{"error", text}});
  return internal();
}

ApiError ApiError::from(const add_feed::AddFeedError& e) {
  using E = add_feed::AddFeedError;
  if (const auto* db = std::get_if<E::Db>(&e.value)) return from(db->error);
  if (std::holds_alternative<E::Fetch>(e.value)) return bad_gateway(e.text());
  if (std::holds_alternative<E::NoFeedFound>(e.value)) return unprocessable(e.text());
  return conflict(e.text());
}

ApiError ApiError::from(const larkspindle::sync::SyncError& e) {
  using E = larkspindle::sync::SyncError;
  if (const auto* db = std::get_if<E::Db>(&e.value)) return from(db->error);
  if (e.is<E::SignedOut>() || e.is<E::WrongCode>()) return unprocessable("that code is wrong or has expired");
  if (e.is<E::KeyRefused>() || e.is<E::NoKeyHere>()) return bad_request(e.message());
  if (e.status() == 400) return bad_request("that email doesn't look right");
  if (e.status() == 429) return bad_gateway("too many attempts; try again in a minute");
  return bad_gateway(e.message());
}

server::Response ApiError::to_response() const {
  nlohmann::json body = {{"error", std::string(text())}};
  server::Response r;
  r.status = status();
  r.headers.add("content-type", "application/json");
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

}  // namespace api
