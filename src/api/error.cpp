#include "api/error.h"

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

server::Response ApiError::to_response() const {
  nlohmann::json body = {{"error", std::string(text())}};
  server::Response r;
  r.status = status();
  r.headers.add("content-type", "application/json");
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

}  // namespace api
