#pragma once
// Articles: pages of a list, one article, and the read and starred marks.
#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "model.h"

namespace db::items {

// An article statement being built: its text and the values of its placeholders, in order.
// Every value an article query binds is an integer (ids, stored times, the limit).
struct Query {
  std::string sql;
  std::vector<std::int64_t> values;

  void push(std::string_view text) { sql += text; }
  void push_value(std::int64_t v) {
    sql += '?';
    values.push_back(v);
  }
  // Binds the values to the prepared text.
  void bind(Statement& st) const;
};

// Appends the condition that restricts the articles to `scope`.
void push_scope(Query& q, const model::ItemScope& scope);

}  // namespace db::items
