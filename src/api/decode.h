#pragma once
// The decoding rules that every route's inputs pass before its handler runs. A refusal is the
// HTTP layer's plain-text answer ("text/plain; charset=utf-8") with its fixed text, never an
// ApiError.
#include "api/json.h"
#include "api/query.h"
#include "core/result.h"
#include "server/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace api {

using Refusal = server::Response;

// %XX escapes decoded (malformed ones kept as they are); '+' too when `plus_is_space`.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The first byte sequence that is not UTF-8.
struct Utf8Error {
  std::size_t index = 0;
  std::size_t length = 0;   // bytes of the bad sequence
  bool incomplete = false;  // the text ends inside a sequence
};
std::optional<Utf8Error> find_invalid_utf8(std::string_view text);

// The checks that come before the JSON reader: media type (415), size (413), read (400).
std::optional<Refusal> check_json_request(const server::Request& request);
Refusal json_syntax_refusal(const std::string& message);
Refusal json_shape_refusal(const json::Failure& failure);

// A JSON route's body decoded into T.
template <class T>
core::Result<T, Refusal> json_body(const server::Request& request) {
  if (auto refused = check_json_request(request)) return core::unexpected(std::move(*refused));
  auto doc = json::Document::parse(request.body);
  if (!doc) return core::unexpected(json_syntax_refusal(doc.error()));
  auto value = json::decode<T>(*doc);
  if (!value) return core::unexpected(json_shape_refusal(value.error()));
  return std::move(*value);
}

// A text route's body: any media type, valid UTF-8.
core::Result<std::string, Refusal> text_body(const server::Request& request);

Refusal query_refusal(const query::Failure& failure);

// The query string (without '?'; a missing one is empty) decoded into T.
template <class T>
core::Result<T, Refusal> query_string(std::string_view query) {
  auto value = query::decode<T>(query);
  if (!value) return core::unexpected(query_refusal(value.error()));
  return std::move(*value);
}

}  // namespace api
