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
    case Kind::Busy: return "the library is busy";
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
    case Kind::Busy: return 503;
  }
  return 500;
}

ApiError ApiError::from(const db::DbError& e) {
  switch (e.kind()) {
    case db::DbError::Kind::NotFound: return not_found();
    case db::DbError::Kind::AlreadyExists: return conflict(e.message());
    default: break;
  }
  if (e.is_busy()) return busy();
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
  // A step of a bulk change takes a fraction of this; the page asks again after it.
  if (kind_ == Kind::Busy) r.headers.add("retry-after", "1");
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

}  // namespace api
