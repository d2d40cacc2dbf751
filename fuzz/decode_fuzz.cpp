// The strict JSON body decoder on any input, checked against nlohmann's reader: a document it
// reads is JSON, JSON within the depth limit reads, a read document's numbers and strings keep
// their values, and every refusal ends with its line and column. Each body type then decodes
// it without crashing, a failure ending with its place too.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/decode.h"
#include "api/feeds.h"
#include "api/filters.h"
#include "api/folders.h"
#include "api/items.h"
#include "api/settings.h"

namespace {

using api::json::Node;

[[noreturn]] void fail(const char* what, std::string_view value) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(value.size()), value.data());
  std::abort();
}

bool ends_with_place(std::string_view message) {
  const auto at = message.rfind(" at line ");
  return at != std::string_view::npos && message.find(" column ", at) != std::string_view::npos &&
         message.back() >= '0' && message.back() <= '9';
}

std::size_t depth(const nlohmann::json& j) {
  std::size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& child : j) deepest = std::max(deepest, depth(child));
    return deepest + 1;
  }
  return 0;
}

// The same value, member for member (nlohmann keeps the last of duplicate keys).
void same(const Node& node, const nlohmann::json& j, std::string_view in) {
  switch (node.type) {
    case Node::Type::null: if (!j.is_null()) fail("null", in); break;
    case Node::Type::boolean: if (!j.is_boolean() || j.get<bool>() != node.boolean) fail("boolean", in); break;
    case Node::Type::integer: if (!j.is_number_integer() || j.get<std::int64_t>() != node.integer) fail("integer", in); break;
    case Node::Type::unsigned_integer:
      if (!j.is_number_unsigned() || j.get<std::uint64_t>() != node.unsigned_integer) fail("unsigned", in);
      break;
    case Node::Type::floating:
      if (!j.is_number() || (std::isfinite(node.floating) && j.get<double>() != node.floating)) fail("floating", in);
      break;
    case Node::Type::string: if (!j.is_string() || j.get<std::string>() != node.text) fail("string", in); break;
    case Node::Type::array:
      if (!j.is_array() || j.size() != node.elements.size()) fail("array", in);
      for (std::size_t i = 0; i < node.elements.size(); ++i) same(node.elements[i], j[i], in);
      break;
    case Node::Type::object:
      if (!j.is_object() || node.keys.size() != node.values.size()) fail("object", in);
      for (std::size_t i = node.keys.size(); i-- > 0;) {
        bool later = false;
        for (std::size_t k = i + 1; k < node.keys.size(); ++k) later = later || node.keys[k] == node.keys[i];
        if (later) continue;
        auto it = j.find(node.keys[i]);
        if (it == j.end()) fail("member", in);
        same(node.values[i], *it, in);
      }
      break;
  }
}

template <class T>
void decode_as(const api::json::Document& doc, std::string_view in) {
  auto value = api::json::decode<T>(doc);
  if (!value && !ends_with_place(value.error().message)) fail("decode failure without place", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The same bytes as a query string and as path text.
  (void)api::query_string<api::items::ListQuery>(in);
  if (auto bad = api::find_invalid_utf8(in); bad && bad->index + bad->length > in.size()) fail("utf-8 index", in);
  (void)api::percent_decode(in, true);
  auto doc = api::json::Document::parse(in);
  const bool json = nlohmann::json::accept(in);
  if (!doc) {
    if (!ends_with_place(doc.error())) fail("syntax error without place", doc.error());
    if (json && depth(nlohmann::json::parse(in)) <= api::json::kDepthLimit) fail("JSON refused", in);
    return 0;
  }
  if (!json) fail("not JSON but read", in);
  same(doc->root(), nlohmann::json::parse(in), in);

  decode_as<api::feeds::Subscribe>(*doc, in);
  decode_as<api::feeds::Title>(*doc, in);
  decode_as<api::feeds::Refresh>(*doc, in);
  decode_as<api::feeds::Position>(*doc, in);
  decode_as<api::folders::Name>(*doc, in);
  decode_as<api::folders::Position>(*doc, in);
  decode_as<api::filters::NewFilters>(*doc, in);
  decode_as<api::items::Update>(*doc, in);
  decode_as<api::items::MarkRead>(*doc, in);
  decode_as<api::settings::NewApiKey>(*doc, in);
  decode_as<api::settings::Ai>(*doc, in);

  // The whole request path of a JSON route, as the router runs it.
  server::Request request;
  request.headers.add("content-type", "application/json");
  request.body = std::string(in);
  auto body = api::json_body<api::items::MarkRead>(request);
  if (!body && body.error().status != 422) fail("read document refused before decoding", in);
  return 0;
}
