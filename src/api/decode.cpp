#include "api/decode.h"

#include <algorithm>

namespace api {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool json_media_type(std::string_view value) {
  const auto essence = lower(trim(value.substr(0, value.find(';'))));
  const auto slash = essence.find('/');
  if (slash == essence.npos) return false;
  const std::string_view type = std::string_view(essence).substr(0, slash);
  const std::string_view subtype = std::string_view(essence).substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

// The body checks shared by JSON and text routes.
std::optional<Refusal> check_body(const server::Request& request) {
  switch (request.body_state) {
    case server::Request::Body::complete: return std::nullopt;
    case server::Request::Body::too_large:
      return server::plain_text(413, "Failed to buffer the request body: length limit exceeded");
    case server::Request::Body::failed:
      return server::plain_text(400, "Failed to buffer the request body: " + request.body_error);
    case server::Request::Body::refused: return server::server_busy();
  }
  return std::nullopt;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Utf8Error> find_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return Utf8Error{i, 1, false};
    }
    // The bad sequence is the longest prefix that could still have been valid.
    std::size_t len = 1;
    for (; len <= need; ++len) {
      if (i + len >= n) return Utf8Error{i, len, true};
      const unsigned char b = s[i + len];
      const bool ok = len == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Utf8Error{i, len, false};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::optional<Refusal> check_json_request(const server::Request& request) {
  const auto type = request.headers.get("content-type");
  if (!type || !json_media_type(*type)) {
    return server::plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  return check_body(request);
}

Refusal json_syntax_refusal(const std::string& message) {
  return server::plain_text(400, "Failed to parse the request body as JSON: " + message);
}

Refusal json_shape_refusal(const json::Failure& failure) {
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  if (!failure.path.empty()) text += failure.path + ": ";
  return server::plain_text(422, text + failure.message);
}

core::Result<std::string, Refusal> text_body(const server::Request& request) {
  if (auto refused = check_body(request)) return core::unexpected(std::move(*refused));
  if (auto bad = find_invalid_utf8(request.body)) {
    const std::string what =
        bad->incomplete
            ? "incomplete UTF-8 byte sequence from index " + std::to_string(bad->index)
            : "invalid UTF-8 sequence of " + std::to_string(bad->length) + " bytes from index " +
                  std::to_string(bad->index);
    return core::unexpected(
        server::plain_text(400, "Request body didn't contain valid UTF-8: " + what));
  }
  return request.body;
}

Refusal query_refusal(const query::Failure& failure) {
  std::string text = "Failed to deserialize query string: ";
  if (!failure.parameter.empty()) text += failure.parameter + ": ";
  return server::plain_text(400, text + failure.message);
}

}  // namespace api
