#pragma once
// The one error type of the API's handlers. Every kind answers with its status and a JSON
// object whose single member `error` holds the display text; Busy adds when to ask again.
#include "db/error.h"
#include "server/http.h"

#include <string>
#include <string_view>

namespace add_feed {
struct AddFeedError;
}
namespace larkspindle::sync {
struct SyncError;
}

namespace api {

class ApiError {
 public:
  enum class Kind { BadRequest, NotFound, Conflict, Unprocessable, BadGateway, Internal, Busy };

  static ApiError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static ApiError not_found() { return {Kind::NotFound, {}}; }
  static ApiError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static ApiError unprocessable(std::string message) {
    return {Kind::Unprocessable, std::move(message)};
  }
  static ApiError bad_gateway(std::string message) { return {Kind::BadGateway, std::move(message)}; }
  static ApiError internal() { return {Kind::Internal, {}}; }
  // The library stayed taken past the wait's bound: 503 "the library is busy" with Retry-After.
  static ApiError busy() { return {Kind::Busy, {}}; }

  // NotFound and AlreadyExists ("already exists", a conflict) reach the client, a library
  // that stayed busy is Busy; every other library failure is logged here, once, as "database
  // error" and answered "internal error".
  static ApiError from(const db::DbError& e);
  // A failed fetch of the typed address is 502 with the fetch error's text, no feed 422, an
  // address already subscribed 409; a library failure as above.
  static ApiError from(const add_feed::AddFeedError& e);
  // A wrong code (or a 401) is 422, a refused or missing key and a 400 from the service 400,
  // every other answer or no answer of the service 502; a library failure as above.
  static ApiError from(const larkspindle::sync::SyncError& e);

  Kind kind() const { return kind_; }
  // "not found", "internal error" and "the library is busy" for the kinds without a message.
  std::string_view text() const;
  unsigned status() const;
  // Never fails: text that is not UTF-8 is sent with replacement characters.
  server::Response to_response() const;

 private:
  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace api
