#pragma once
// Form-encoded query strings into a query type with a Shape. Member types: std::string, bool
// ("true" or "false"), unsigned integers (decimal digits), each optionally in std::optional.
// Unknown parameters are ignored; a known one given twice is refused.
#include "api/shape.h"
#include "core/result.h"

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace api::query {

struct Failure {
  std::string parameter;  // empty when the failure concerns no single parameter
  std::string message;
};

// Decoded name and value pairs in order ('+' is a space; invalid UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> pairs(std::string_view query);

template <class T>
core::Result<T, std::string> value(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text == "true") return true;
    if (text == "false") return false;
    return core::unexpected(std::string("provided string was not `true` or `false`"));
  } else {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "unsupported query member type");
    if (text.empty()) return core::unexpected(std::string("cannot parse integer from empty string"));
    T out{};
    for (char c : text) {
      if (c < '0' || c > '9') return core::unexpected(std::string("invalid digit found in string"));
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || ptr != text.data() + text.size()) {
      return core::unexpected(std::string("number too large to fit in target type"));
    }
    return out;
  }
}

template <Shaped T>
core::Result<T, Failure> decode(std::string_view query) {
  const auto all = pairs(query);
  T out{};
  std::optional<Failure> failed;
  for_each_member<T>([&](const auto& m, auto) {
    if (failed) return;
    using M = typename std::decay_t<decltype(m)>::type;
    const std::string name(m.name);
    const std::string* found = nullptr;
    for (const auto& [k, v] : all) {
      if (k != name) continue;
      if (found) {
        failed = Failure{name, "duplicate parameter"};
        return;
      }
      found = &v;
    }
    if (!found) {
      if (!is_optional<M>::value) failed = Failure{name, "missing parameter"};
      return;
    }
    if constexpr (is_optional<M>::value) {
      auto v = value<typename M::value_type>(*found);
      if (v) out.*(m.field) = std::move(*v);
      else failed = Failure{name, std::move(v).error()};
    } else {
      auto v = value<M>(*found);
      if (v) out.*(m.field) = std::move(*v);
      else failed = Failure{name, std::move(v).error()};
    }
  });
  if (failed) return core::unexpected(std::move(*failed));
  return out;
}

}  // namespace api::query
