#include "api/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace api::json {
namespace {

// Lets the SAX pass know how many bytes the reader has taken so far.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* start = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    *consumed = std::size_t(at - start);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return at == o.at; }
};

bool number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class Builder {
 public:
  Builder(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  bool null() { return scalar(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.type = Node::Type::boolean;
    n.boolean = v;
    return scalar(std::move(n));
  }
  bool number_integer(std::int64_t v) {
    Node n;
    n.type = Node::Type::integer;
    n.integer = v;
    return number(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    n.type = Node::Type::unsigned_integer;
    n.unsigned_integer = v;
    return number(std::move(n));
  }
  bool number_float(double v, const std::string& raw) {
    Node n;
    n.type = Node::Type::floating;
    n.floating = v;
    n.text = raw;
    return number(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.type = Node::Type::string;
    n.text = std::move(v);
    return scalar(std::move(n));
  }
  bool binary(std::vector<std::uint8_t>&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) { return open(Node::Type::object); }
  bool key(std::string& k) {
    stack_.back()->keys.push_back(std::move(k));
    stack_.back()->key_ends.push_back(consumed_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2:
    // <what>"; keep <what> and give the place in the same form as the decoding messages.
    std::string_view what = e.what();
    if (auto p = what.find("parse error"); p != what.npos) {
      what.remove_prefix(p);
      if (auto c = what.find(": "); c != what.npos) what.remove_prefix(c + 2);
    }
    error_ = std::string(what);
    error_at_ = position;
    return false;
  }

  Node& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }
  std::size_t error_at() const { return error_at_; }

 private:
  bool number(Node n) {
    // A number ends where a byte that cannot belong to it was read, so step back over that.
    std::size_t end = consumed_;
    if (end > 0 && end <= text_.size() && !number_byte(text_[end - 1])) --end;
    n.end = end;
    n.begin = end;
    return place(std::move(n));
  }
  bool scalar(Node n) {
    n.end = consumed_;
    n.begin = consumed_;
    return place(std::move(n));
  }
  bool place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back()->type == Node::Type::array) {
      stack_.back()->elements.push_back(std::move(n));
    } else {
      stack_.back()->values.push_back(std::move(n));
    }
    return true;
  }
  bool open(Node::Type type) {
    if (stack_.size() >= kDepthLimit) {
      error_ = "recursion limit exceeded";
      error_at_ = consumed_;
      return false;
    }
    Node n;
    n.type = type;
    n.begin = consumed_;
    place(std::move(n));
    Node* placed = stack_.empty()                              ? &root_
                   : stack_.back()->type == Node::Type::array ? &stack_.back()->elements.back()
                                                               : &stack_.back()->values.back();
    stack_.push_back(placed);
    return true;
  }
  bool close() {
    stack_.back()->end = consumed_;
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  Node root_;
  std::vector<Node*> stack_;
  std::optional<std::string> error_;
  std::size_t error_at_ = 0;
};

}  // namespace

core::Result<Document, std::string> Document::parse(std::string_view text) {
  Document doc;
  doc.text_ = text;
  std::size_t consumed = 0;
  Builder builder(text, consumed);
  CountingIterator first{text.data(), text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), text.data(), &consumed};
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || builder.error()) {
    const std::string message = builder.error() ? *builder.error() : "invalid JSON";
    return core::unexpected(message + doc.where(builder.error_at()));
  }
  doc.root_ = std::move(builder.root());
  return doc;
}

std::string Document::where(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  const auto before = text_.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto nl = before.rfind('\n');
  const auto column = nl == before.npos ? offset : offset - nl - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const Node& node) {
  switch (node.type) {
    case Node::Type::null: return "null";
    case Node::Type::boolean: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Type::integer: return "integer `" + std::to_string(node.integer) + "`";
    case Node::Type::unsigned_integer: return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case Node::Type::floating: return "floating point `" + node.text + "`";
    case Node::Type::string:
      return "string " + nlohmann::json(node.text).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
    case Node::Type::array: return "sequence";
    case Node::Type::object: return "map";
  }
  return "value";
}

Failure Decoder::fail(std::size_t offset, std::string message) const {
  Failure f;
  for (const auto& s : path_) {
    if (s.position) {
      f.path += "[" + std::to_string(s.index) + "]";
    } else {
      if (!f.path.empty()) f.path += '.';
      f.path += s.member;
    }
  }
  f.message = std::move(message) + doc_.where(offset);
  return f;
}

}  // namespace api::json
