#pragma once
// Compact JSON written straight into one string, for the large answers (article pages, the
// sidebar) where building a document first costs more than the query. The bytes are the same
// as the document writer's compact dump: members in the order written, no white space, text
// escaped alike, invalid UTF-8 replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

  // Commas between values and members are the writer's own.
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);  // a plain ASCII name, written as it is

  JsonWriter& string(std::string_view text);
  JsonWriter& string_or_null(const std::optional<std::string>& text);
  JsonWriter& number(std::uint64_t n);
  JsonWriter& null();

  std::string take() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool first_ = true;  // no value yet in the innermost array or object
};

}  // namespace api
