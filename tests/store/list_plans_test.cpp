// Article lists at any size: every statement a list runs reads a range of an index in the
// list's order (no scan of the table, no sort), and a folder's merged walk gives exactly the
// pages of the one-statement list.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "library.h"

namespace {

using store_test::article;
using store_test::document;
using store_test::exec;
using store_test::Library;
using store_test::must;
using Scope = model::ItemScope;

// The texts of the statements that `run` makes the connection prepare and step.
std::vector<std::string> statements_of(const db::Db& db, const std::function<void()>& run) {
  std::vector<std::string> seen;
  auto trace = [](unsigned, void* ctx, void* stmt, void*) -> int {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    auto* out = static_cast<std::vector<std::string>*>(ctx);
    if (sql != nullptr && (out->empty() || out->back() != sql)) out->emplace_back(sql);
    return 0;
  };
  (void)db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
    sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace, &seen);
    return {};
  });
  run();
  (void)db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return {};
  });
  return seen;
}

// The detail lines of SQLite's plan for `sql`.
std::vector<std::string> plan_of(const db::Db& db, const std::string& sql) {
  std::vector<std::string> lines;
  auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!st) return core::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(row.error());
      if (!*row) break;
      lines.push_back(st->column_text(3));
    }
    return {};
  });
  EXPECT_TRUE(r) << sql;
  return lines;
}

class ListPlans : public Library {
 protected:
  void SetUp() override {
    folder = must(db.create_folder("Folder")).id;
    in_folder = add_feed("In", folder).id;
    add_feed("Also in", folder);
    loose = add_feed("Loose").id;
    store(in_folder, document({article("a", "A", 500), article("b", "B", 400)}), 1000);
    store(loose, document({article("c", "C", 450)}), 1000);
  }
  model::FolderId folder;
  model::FeedId in_folder, loose;
};

TEST_F(ListPlans, EveryListReadsAnIndexRangeInItsOrder) {
  struct Case {
    const char* name;
    Scope scope;
    bool unread;
    const char* index;  // the index the articles are read from
  };
  const Case cases[] = {
      {"all", Scope{Scope::All{}}, false, "items_timeline"},
      {"unread", Scope{Scope::All{}}, true, "items_unread_timeline"},
      {"starred", Scope{Scope::Starred{}}, false, "items_starred_timeline"},
      {"starred, unread", Scope{Scope::Starred{}}, true, "items_starred_timeline"},
      {"folder", Scope{Scope::Folder{folder}}, false, "items_feed_timeline"},
      {"folder, unread", Scope{Scope::Folder{folder}}, true, "items_feed_unread"},
      {"feed", Scope{Scope::Feed{in_folder}}, false, "items_feed_timeline"},
      {"feed, unread", Scope{Scope::Feed{in_folder}}, true, "items_feed_unread"},
  };
  for (const auto& k : cases) {
    for (bool deep : {false, true}) {
      std::optional<model::ItemPosition> after;
      if (deep) after = model::ItemPosition{store_test::at(450), model::ItemId{1'000}};
      auto sqls = statements_of(db, [&] { (void)must(db.list_items(k.scope, k.unread, after, 50)); });
      ASSERT_FALSE(sqls.empty()) << k.name;
      bool read_the_index = false;
      for (const auto& sql : sqls) {
        for (const auto& line : plan_of(db, sql)) {
          SCOPED_TRACE(std::string(k.name) + (deep ? ", after a position" : "") + ": " + sql);
          // Only the rows of one page, picked by id, may be sorted.
          if (sql.find("WHERE items.id IN (") == std::string::npos) {
            EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
          }
          // Walking an index in order from its start is what a first page does; a scan of the
          // articles' table, or of an index that is not in the list's order, is not. (The feeds
          // are as many as the subscriptions, whatever the library's size.)
          if (line.starts_with("SCAN items")) {
            EXPECT_NE(line.find(k.index), std::string::npos) << line;
          }
          if (line.find(k.index) != std::string::npos) read_the_index = true;
        }
      }
      EXPECT_TRUE(read_the_index) << k.name << " reads no " << k.index;
    }
  }
}

TEST_F(ListPlans, TheSidebarCountsReadTheFeedsUnreadIndex) {
  auto sqls = statements_of(db, [&] { (void)must(db.sidebar()); });
  bool counted = false;
  for (const auto& sql : sqls) {
    if (sql.find("COUNT(*) FROM items WHERE items.feed_id") == std::string::npos) continue;
    for (const auto& line : plan_of(db, sql))
      if (line.find("items_feed_unread") != std::string::npos) counted = true;
  }
  EXPECT_TRUE(counted);
}

// A folder's pages come from its feeds' ranges merged; they must be the pages of the single
// list statement over the whole folder, ties on the second and hidden or read rows included.
class FolderWalk : public Library {
 protected:
  void SetUp() override {
    folder = must(db.create_folder("Folder")).id;
    for (int f = 0; f < 4; ++f) {
      auto id = add_feed("Feed " + std::to_string(f), folder).id;
      std::vector<core::NewItem> items;
      for (int i = 0; i < 9 + f * 5; ++i)
        items.push_back(article("g" + std::to_string(i), "T", 1000 + (i * 7 + f * 3) % 20));
      store(id, document(items), 2000);
    }
    auto other = add_feed("Elsewhere").id;
    store(other, document({article("x", "X", 1005), article("y", "Y", 1010)}), 2000);
    exec(db, "UPDATE items SET read_at = 1 WHERE id % 3 = 0");
    exec(db, "UPDATE items SET hidden_at = 1 WHERE id % 7 = 0");
  }

  std::vector<std::int64_t> reference(bool unread) {
    std::string sql =
        "SELECT group_concat(id) FROM (SELECT items.id FROM items WHERE items.hidden_at IS NULL "
        "AND items.feed_id IN (SELECT id FROM feeds WHERE folder_id = " +
        std::to_string(folder.value) + ")" + (unread ? " AND items.read_at IS NULL" : "") +
        " ORDER BY items.published_at DESC, items.id DESC)";
    std::vector<std::int64_t> ids;
    std::string all = text(sql);
    for (std::size_t at = 0; at < all.size();) {
      auto comma = all.find(',', at);
      if (comma == std::string::npos) comma = all.size();
      ids.push_back(std::stoll(all.substr(at, comma - at)));
      at = comma + 1;
    }
    return ids;
  }

  model::FolderId folder;
};

TEST_F(FolderWalk, PagesAreThoseOfTheWholeFolderList) {
  for (bool unread : {false, true}) {
    const auto expected = reference(unread);
    ASSERT_GT(expected.size(), 10u);
    for (std::uint32_t size : {1u, 3u, 7u, 50u}) {
      std::vector<std::int64_t> walked;
      std::optional<model::ItemPosition> after;
      for (int pages = 0;; ++pages) {
        ASSERT_LT(pages, 100);
        auto p = must(db.list_items(Scope{Scope::Folder{folder}}, unread, after, size));
        ASSERT_LE(p.items.size(), size);
        for (const auto& s : p.items) walked.push_back(s.id.value);
        if (!p.next) break;
        EXPECT_EQ(p.items.size(), size);
        EXPECT_EQ(p.next->id, p.items.back().id);
        after = p.next;
      }
      EXPECT_EQ(walked, expected) << "page size " << size << (unread ? ", unread" : "");
    }
  }
}

}  // namespace
