/*
 * Tests the sidebar read model: how folders and feeds are ordered, the unread and starred counts,
 * and its JSON form. They also check that what a Db connection keeps between sidebar() calls
 * always matches a freshly opened connection after writes made here or through a second
 * connection. Each step reads, writes, then compares. Last, sidebar() must answer with the
 * committed state while another thread holds a transaction.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "library.h"

namespace {

using store_test::address;
using store_test::article;
using store_test::document;
using store_test::exec;
using store_test::Library;
using store_test::must;

using Sidebar = Library;

// Keeps the order of the list, so tests compare ordering as well as membership.
std::vector<std::string> slugs_of(const std::vector<model::SidebarFeed>& feeds) {
  std::vector<std::string> out;
  for (const auto& f : feeds) out.push_back(f.slug);
  return out;
}

// An empty library has no folders, no loose feeds and zero counts.
TEST_F(Sidebar, EmptyLibrary) {
  auto s = must(db.sidebar());
  EXPECT_TRUE(s.folders.empty());
  EXPECT_TRUE(s.uncategorized.empty());
  EXPECT_EQ(s.starred, 0u);
  EXPECT_EQ(s.total_unread(), 0u);
}

// "Second" is created first and "First" is then moved to position 0; "Empty" is appended. The
// expected order is first, second, empty.
TEST_F(Sidebar, FoldersFeedsAndCountsInOrder) {
  auto second = must(db.create_folder("Second"));
  auto first = must(db.create_folder("First"));
  must(db.move_folder(first.id, 0));
  must(db.create_folder("Empty"));

  // b is added before a, and a is then moved to index 0, so the folder reads a, b. The loose feeds
  // follow the same pattern: loose1, then loose2.
  add_feed("b", first.id);
  auto a = add_feed("a", first.id);
  auto c = add_feed("c", second.id);
  add_feed("loose2");
  auto loose1 = add_feed("loose1");
  must(db.move_feed(a.id, first.id, 0));
  must(db.move_feed(loose1.id, std::nullopt, 0));

  store(a.id, document({article("1", "1", 1), article("2", "2", 2), article("3", "3", 3),
                        article("4", "4", 4)}));
  store(c.id, document({article("1", "1", 1)}));
  store(loose1.id, document({article("1", "1", 1), article("2", "2", 2)}));
  // In a: one read, one hidden, one starred and hidden, one plain unread.
  exec(db, "UPDATE items SET read_at = 1 WHERE feed_id = " + std::to_string(a.id.value) +
               " AND guid = '1'");
  // Guid 2 hidden only.
  exec(db, "UPDATE items SET hidden_at = 1 WHERE feed_id = " + std::to_string(a.id.value) +
               " AND guid = '2'");
  // Guid 3 is hidden but starred, to show that a hidden article still counts as starred.
  exec(db, "UPDATE items SET hidden_at = 1, starred_at = 1 WHERE feed_id = " +
               std::to_string(a.id.value) + " AND guid = '3'");
  // c's one article is read and starred: it adds to starred, not to unread.
  exec(db, "UPDATE items SET read_at = 1, starred_at = 1 WHERE feed_id = " +
               std::to_string(c.id.value));

  auto s = must(db.sidebar());
  ASSERT_EQ(s.folders.size(), 3u);
  EXPECT_EQ(s.folders[0].folder.slug, "first");
  EXPECT_EQ(s.folders[1].folder.slug, "second");
  EXPECT_EQ(s.folders[2].folder.slug, "empty");
  EXPECT_EQ(slugs_of(s.folders[0].feeds), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(slugs_of(s.folders[1].feeds), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(s.folders[2].feeds.empty());
  EXPECT_EQ(slugs_of(s.uncategorized), (std::vector<std::string>{"loose1", "loose2"}));

  // Feed a has 1 unread: guid 1 is read, guids 2 and 3 are hidden, and only guid 4 counts. So
  // hidden articles are left out of unread.
  EXPECT_EQ(s.folders[0].feeds[0].unread, 1u);
  EXPECT_EQ(s.folders[0].feeds[1].unread, 0u);
  EXPECT_EQ(s.folders[1].feeds[0].unread, 0u);
  EXPECT_EQ(s.uncategorized[0].unread, 2u);
  // Starred is 2: a's guid 3 (hidden) and c's article. The total of 3 is a's 1 plus loose1's 2.
  EXPECT_EQ(s.starred, 2u);
  EXPECT_EQ(s.total_unread(), 3u);
}

// A custom title replaces both title and slug ("Mine" gives "mine"). A site_url that is not an
// address comes out as null, while a feed url that is not an address fails the whole sidebar.
TEST_F(Sidebar, TitlesAddressesAndErrors) {
  auto feed = add_feed("Own");
  // There is only one feed, so the unfiltered UPDATE touches just it.
  exec(db, "UPDATE feeds SET site_url = 'https://site.example/', last_error = 'HTTP 404'");
  must(db.set_custom_title(feed.id, "Mine"));
  auto s = must(db.sidebar());
  ASSERT_EQ(s.uncategorized.size(), 1u);
  nlohmann::ordered_json j = s.uncategorized[0];
  EXPECT_EQ(j.dump(), R"({"slug":"mine","title":"Mine","url":"https://example.com/feed/1",)"
                      R"("site_url":"https://site.example/","unread":0,"last_error":"HTTP 404"})");

  // Clearing the custom title brings back the slug and title made from the subscribed name.
  must(db.set_custom_title(feed.id, std::nullopt));
  exec(db, "UPDATE feeds SET site_url = 'not an address', last_error = NULL");
  s = must(db.sidebar());
  j = s.uncategorized.at(0);
  EXPECT_EQ(j.dump(), R"({"slug":"own","title":"Own","url":"https://example.com/feed/1",)"
                      R"("site_url":null,"unread":0,"last_error":null})");

  // Unlike site_url, a bad feed url is not turned into null; it makes sidebar() return a Sql
  // error.
  exec(db, "UPDATE feeds SET url = 'not an address'");
  auto broken = db.sidebar();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), db::DbError::Kind::Sql);
}

// A feed pointing at a folder that does not exist appears neither in a folder nor among the loose
// feeds. Its two unread articles are also left out of the total.
TEST_F(Sidebar, AFeedWhoseFolderIsGoneIsLeftOut) {
  auto folder = must(db.create_folder("Folder"));
  auto kept = add_feed("kept", folder.id);
  auto orphan = add_feed("orphan", folder.id);
  store(kept.id, document({article("1", "1", 1)}));
  store(orphan.id, document({article("1", "1", 1), article("2", "2", 2)}));
  // Foreign keys are switched off for this one update, since a missing folder would otherwise be
  // refused as NotFound.
  exec(db, "PRAGMA foreign_keys = OFF; UPDATE feeds SET folder_id = 999 WHERE id = " +
               std::to_string(orphan.id.value) + "; PRAGMA foreign_keys = ON;");

  auto s = must(db.sidebar());
  ASSERT_EQ(s.folders.size(), 1u);
  EXPECT_EQ(slugs_of(s.folders[0].feeds), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(s.uncategorized.empty());
  EXPECT_EQ(s.total_unread(), 1u);
}

// What the reader sees of a sidebar, on one line.
std::string shown(const model::Sidebar& s) {
  // For example, folder "F" holding feed slug "a" titled "A" with 3 unread and no error, and
  // nothing starred, gives "starred 0; [F a=A:3]". A feed error shows as "!" and its text after
  // the count.
  std::string out = "starred " + std::to_string(s.starred) + ";";
  auto feeds = [&](const std::vector<model::SidebarFeed>& list) {
    for (const auto& f : list)
      out += " " + f.slug + "=" + f.title + ":" + std::to_string(f.unread) + (f.last_error ? "!" + *f.last_error : "");
  };
  for (const auto& f : s.folders) {
    out += " [" + f.folder.name;
    feeds(f.feeds);
    out += "]";
  }
  feeds(s.uncategorized);
  return out;
}

// Each step first reads the sidebar on db, so a kept answer exists. It then writes from one side
// and compares db's next answer with that of a freshly opened connection.
TEST_F(Sidebar, AKeptAnswerNeverOutlivesAWrite) {
  // `other` is another process's connection to the same file; each write comes from one side.
  db::Db other = must(db::Db::open(dir.file("library.db")));
  auto folder = must(db.create_folder("F"));
  auto a = add_feed("A", folder.id);
  auto b = add_feed("B");
  store(a.id, document({article("1", "1", 1), article("2", "2", 2), article("3", "3", 3)}));
  const auto first = id_of(a.id, "1");
  const auto second = id_of(a.id, "2");
  const model::ItemScope all{model::ItemScope::All{}};
  auto fetched = document({article("4", "4", 4), article("5", "5", 5)});
  // The steps run in order and build on each other. For example, "unread there" undoes "read
  // here", "plain SQL there" unreads guid 5 after everything was marked read, and the folder is
  // deleted after B was moved into it.
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"read here", [&] { must(db.set_read(first, true)); }},
      {"unread there", [&] { must(other.set_read(first, false)); }},
      {"starred there", [&] { must(other.set_starred(first, true)); }},
      {"both marks here", [&] { must(db.set_marks(second, true, true)); }},
      {"hidden there", [&] { must(other.set_hidden(a.id, std::vector<std::string>{"3"}, {})); }},
      {"failed there",
       [&] { must(other.record_fetch(b.id, model::FetchRecord{model::FetchRecord::Failed{"boom"}}, store_test::at(1), store_test::at(2))); }},
      {"retitled there", [&] { (void)must(other.set_custom_title(b.id, "Mine")); }},
      {"moved there", [&] { must(other.move_feed(b.id, folder.id, 0)); }},
      {"new articles there",
       [&] { must(other.record_fetch(a.id, model::FetchRecord{model::FetchRecord::Fetched{{}, fetched}}, store_test::at(1), store_test::at(2))); }},
      {"all read there", [&] { must(other.mark_read(all, store_test::at(9'000'000'000))); }},
      {"plain SQL there", [&] { exec(other, "UPDATE items SET read_at = NULL WHERE guid = '5'"); }},
      {"folder deleted here", [&] { must(db.delete_folder(folder.id)); }},
      {"unsubscribed there", [&] { must(other.unsubscribe(b.id)); }},
  };
  for (const auto& [what, write] : writes) {
    // Read before the write, so that the connection holds an answer that may go stale.
    const std::string before = shown(must(db.sidebar()));
    write();
    // A connection of its own, with nothing kept, reads the truth.
    const std::string truth = shown(must(must(db::Db::open(dir.file("library.db"))).sidebar()));
    // Every write must change what is shown; otherwise the following comparison would prove
    // nothing.
    EXPECT_NE(truth, before) << what << ": the write must show";
    EXPECT_EQ(shown(must(db.sidebar())), truth) << what;
  }
}

// Here nearly every write goes through db itself, including a repeat that changes nothing, a
// rolled-back transaction, articles moved by plain SQL, and an id taken over by a new feed. The
// kept counts must end up as a fresh count would.
TEST_F(Sidebar, CountsMovedByThisConnectionsOwnWritesStayExact) {
  // Between reads, the kept counts are moved by what this connection changed; each write here
  // must leave them as a fresh count would.
  db::Db other = must(db::Db::open(dir.file("library.db")));
  auto folder = must(db.create_folder("F"));
  auto a = add_feed("A", folder.id);
  auto b = add_feed("B", folder.id);
  store(a.id, document({article("1", "1", 1), article("2", "2", 2), article("3", "3", 3)}));
  store(b.id, document({article("1", "1", 1), article("2", "2", 2)}));
  // After unsubscribing this feed, the next feed reuses its id; the step asserts that, so counts
  // kept under that id must not carry over.
  model::FeedId last = b.id;  // the highest id, which a feed subscribed next takes again
  const model::ItemScope in_folder{model::ItemScope::Folder{folder.id}};
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"read", [&] { must(db.set_read(id_of(a.id, "1"), true)); }},
      {"read again", [&] { must(db.set_read(id_of(a.id, "1"), true)); }},
      {"unread", [&] { must(db.set_read(id_of(a.id, "1"), false)); }},
      {"hidden, one of them read",
       [&] {
         // Article 2 is read before 2 and 3 are hidden, so one hidden article was read and one was
         // unread.
         must(db.set_read(id_of(a.id, "2"), true));
         must(db.set_hidden(a.id, std::vector<std::string>{"2", "3"}, {}));
       }},
      {"shown", [&] { must(db.show_all(a.id)); }},
      {"new articles, one already held", [&] { store(a.id, document({article("3", "3", 3), article("4", "4", 4)})); }},
      {"rolled back",
       [&] {
         // The update marks every article read and the callback then returns an error, so the
         // transaction rolls back and the counts must not move.
         auto r = db.transaction([](db::Connection& c) -> core::Result<void, db::DbError> {
           if (auto e = c.exec("UPDATE items SET read_at = 1"); !e) return core::unexpected(db::DbError(e.error()));
           return core::unexpected(db::DbError::not_found());
         });
         ASSERT_FALSE(r);
         // A real write follows in the same step, so the check also covers counts after a rollback
         // followed by a commit.
         must(db.set_starred(id_of(a.id, "4"), true));
       }},
      {"articles moved between feeds", [&] {
         // Plain SQL moves article 4 from feed a to feed b, shifting unread between two feeds with
         // no Db method involved.
         exec(db, "UPDATE items SET feed_id = " + std::to_string(b.id.value) + " WHERE feed_id = " +
                      std::to_string(a.id.value) + " AND guid = '4'");
       }},
      {"a folder marked read in steps", [&] { must(db.mark_read(in_folder, store_test::at(9'000'000'000))); }},
      {"plain SQL", [&] { exec(db, "UPDATE items SET read_at = NULL"); }},
      {"unsubscribed, then a feed under the same id",
       [&] {
         // Unsubscribing the highest id and subscribing again gives the same id back, as asserted
         // below.
         must(db.unsubscribe(last));
         auto again = add_feed("C");
         ASSERT_EQ(again.id, last);
         store(again.id, document({article("9", "9", 9)}));
       }},
      {"here and there",
       [&] {
         // Both connections write between two reads: one change is this connection's own, the
         // other comes from outside.
         must(db.set_read(id_of(a.id, "3"), true));
         must(other.set_read(id_of(a.id, "1"), true));
       }},
      {"here after there", [&] { must(db.set_read(id_of(a.id, "2"), true)); }},
  };
  for (const auto& [what, write] : writes) {
    const std::string before = shown(must(db.sidebar()));
    write();
    const std::string truth = shown(must(must(db::Db::open(dir.file("library.db"))).sidebar()));
    EXPECT_EQ(shown(must(db.sidebar())), truth) << what;
    // Setting an already read article read again must leave the sidebar as it was.
    if (what == std::string_view("read again")) {
      EXPECT_EQ(truth, before) << what;
    }
  }
}

// The transaction runs on a second thread and pauses after its write. sidebar() on the same Db
// must still answer, and must show only committed data.
TEST_F(Sidebar, AnswersWhileATransactionHoldsTheLibrary) {
  auto a = add_feed("A");
  store(a.id, document({article("1", "1", 1)}));
  const std::string before = shown(must(db.sidebar()));
  // holding tells the test the uncommitted write is in place; release lets the transaction finish
  // and commit.
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread writer([&] {
    auto r = db.transaction([&](db::Connection& c) -> core::Result<void, db::DbError> {
      if (auto e = c.exec("UPDATE items SET read_at = 1"); !e) return core::unexpected(db::DbError(e.error()));
      // Signal only after the update, so the sidebar is asked while an uncommitted write exists.
      holding.set_value();
      released.wait();
      return {};
    });
    EXPECT_TRUE(r) << r.error();
  });
  holding.get_future().wait();
  auto during = std::async(std::launch::async, [&] { return db.sidebar(); });
  // The wait is capped at 10 seconds, so a blocked sidebar fails the test instead of hanging it.
  const bool answered = during.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Release and join before the assertion. ASSERT returns early, and leaving the test with a
  // joinable std::thread would call std::terminate.
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the sidebar waited for the transaction";
  // What is committed, not the transaction's own write; that shows once it commits.
  EXPECT_EQ(shown(must(during.get())), before);
  // After the commit, the article is read and the sidebar differs.
  EXPECT_NE(shown(must(db.sidebar())), before);
}

// A folder's JSON has only slug and name, and "Tea & Cakes" slugs to "tea-cakes".
TEST_F(Sidebar, FolderJson) {
  nlohmann::ordered_json j = must(db.create_folder("Tea & Cakes"));
  EXPECT_EQ(j.dump(), R"({"slug":"tea-cakes","name":"Tea & Cakes"})");
}

}  // namespace
