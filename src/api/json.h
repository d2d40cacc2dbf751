#pragma once
// A strict JSON reader for request bodies: one value, with the place of every value kept, so
// that decoding into a body type can name the failing member's path and the line and column.
//
// Built-in member types: std::string, bool, the integer types (written without fraction or
// exponent), std::optional<T> (absent or null is none), std::vector<T>, and any type with a
// Shape (an object of its members, or an array of their values in member order). Other types
// specialise api::json::Value<T> with
//   static core::Result<T, std::string> from(const Node& node);
// whose error text (for example "invalid value: ...") gets the place appended.
#include "api/shape.h"
#include "core/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace api::json {

struct Node {
  enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;            // a negative integer
  std::uint64_t unsigned_integer = 0;  // a non-negative integer
  double floating = 0;
  std::string text;  // a string's value; a floating number as written
  std::vector<Node> elements;
  // Members in document order, duplicates kept.
  std::vector<std::string> keys;
  std::vector<std::size_t> key_ends;
  std::vector<Node> values;
  std::size_t begin = 0;  // byte offset just after the value's first byte
  std::size_t end = 0;    // byte offset just after its last byte
};

// Containers nested deeper than this are refused as a syntax error.
inline constexpr std::size_t kDepthLimit = 128;

class Document {
 public:
  // One JSON value with nothing but white space after it; the error is the reader's message
  // ending with its line and column.
  static core::Result<Document, std::string> parse(std::string_view text);

  const Node& root() const { return root_; }
  // " at line L column C" for a byte offset.
  std::string where(std::size_t offset) const;

 private:
  std::string_view text_;
  Node root_;
};

// Why a document does not fit the target type. `path` is empty for the document as a whole.
struct Failure {
  std::string path;
  std::string message;  // ends with " at line L column C"
};

template <class T>
struct Value;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// "string \"x\"", "integer `5`", "map"...: what a node is, for messages.
std::string describe(const Node& node);

class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  template <class T>
  core::Result<T, Failure> decode(const Node& node);

  Failure fail(std::size_t offset, std::string message) const;
  core::Unexpected<Failure> invalid_type(const Node& node, std::string_view expected) const {
    return core::unexpected(
        fail(node.end, "invalid type: " + describe(node) + ", expected " + std::string(expected)));
  }

 private:
  struct Segment {
    bool position = false;    // an array position rather than a member
    std::string_view member;
    std::size_t index = 0;
  };

  template <class T>
  static std::string expected();
  template <class T>
  core::Result<T, Failure> decode_struct(const Node& node);
  template <class T>
  core::Result<T, Failure> decode_integer(const Node& node);

  const Document& doc_;
  std::vector<Segment> path_;
};

template <class T>
core::Result<T, Failure> decode(const Document& doc) {
  Decoder d(doc);
  return d.decode<T>(doc.root());
}

// ---- implementation ----

template <class T>
std::string Decoder::expected() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  } else {
    return "a string";
  }
}

template <class T>
core::Result<T, Failure> Decoder::decode_integer(const Node& node) {
  using L = std::numeric_limits<T>;
  if (node.type == Node::Type::unsigned_integer) {
    if (node.unsigned_integer <= static_cast<std::uint64_t>(L::max())) {
      return static_cast<T>(node.unsigned_integer);
    }
  } else if (node.type == Node::Type::integer) {
    if constexpr (std::is_signed_v<T>) {
      if (node.integer >= static_cast<std::int64_t>(L::min())) return static_cast<T>(node.integer);
    }
  } else {
    return invalid_type(node, expected<T>());
  }
  return core::unexpected(
      fail(node.end, "invalid value: " + describe(node) + ", expected " + expected<T>()));
}

template <class T>
core::Result<T, Failure> Decoder::decode_struct(const Node& node) {
  constexpr std::size_t n = member_count<T>();
  const std::string name = "struct " + std::string(Shape<T>::name);
  T out{};
  std::optional<Failure> failed;
  if (node.type == Node::Type::object) {
    std::array<bool, n> seen{};
    for (std::size_t k = 0; k < node.keys.size() && !failed; ++k) {
      for_each_member<T>([&](const auto& m, auto i) {
        if (failed || m.name != node.keys[k]) return;
        if (seen[i]) {
          failed = fail(node.key_ends[k], "duplicate field `" + node.keys[k] + "`");
          return;
        }
        seen[i] = true;
        path_.push_back({false, m.name, 0});
        auto v = decode<typename std::decay_t<decltype(m)>::type>(node.values[k]);
        path_.pop_back();
        if (v) out.*(m.field) = std::move(*v);
        else failed = std::move(v).error();
      });
    }
    for_each_member<T>([&](const auto& m, auto i) {
      using M = typename std::decay_t<decltype(m)>::type;
      if (!failed && !seen[i] && !is_optional<M>::value) {
        failed = fail(node.end, "missing field `" + std::string(m.name) + "`");
      }
    });
  } else if (node.type == Node::Type::array) {
    if (node.elements.size() != n) {
      failed = fail(node.end, "invalid length " + std::to_string(node.elements.size()) +
                                  ", expected " + name + " with " + std::to_string(n) +
                                  (n == 1 ? " element" : " elements"));
    }
    for_each_member<T>([&](const auto& m, auto i) {
      if (failed) return;
      path_.push_back({true, {}, i});
      auto v = decode<typename std::decay_t<decltype(m)>::type>(node.elements[i]);
      path_.pop_back();
      if (v) out.*(m.field) = std::move(*v);
      else failed = std::move(v).error();
    });
  } else {
    return invalid_type(node, name);
  }
  if (failed) return core::unexpected(std::move(*failed));
  return out;
}

template <class T>
core::Result<T, Failure> Decoder::decode(const Node& node) {
  if constexpr (is_optional<T>::value) {
    if (node.type == Node::Type::null) return T{};
    auto v = decode<typename T::value_type>(node);
    if (!v) return core::unexpected(std::move(v).error());
    return T{std::move(*v)};
  } else if constexpr (Shaped<T>) {
    return decode_struct<T>(node);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.type != Node::Type::string) return invalid_type(node, "a string");
    return node.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.type != Node::Type::boolean) return invalid_type(node, "a boolean");
    return node.boolean;
  } else if constexpr (std::is_integral_v<T>) {
    return decode_integer<T>(node);
  } else if constexpr (is_vector<T>::value) {
    if (node.type != Node::Type::array) return invalid_type(node, "a sequence");
    T out;
    out.reserve(node.elements.size());
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
      path_.push_back({true, {}, i});
      auto v = decode<typename T::value_type>(node.elements[i]);
      path_.pop_back();
      if (!v) return core::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  } else {
    auto v = Value<T>::from(node);
    if (!v) return core::unexpected(fail(node.end, std::move(v).error()));
    return std::move(*v);
  }
}

}  // namespace api::json
