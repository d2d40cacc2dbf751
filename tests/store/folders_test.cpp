/*
 * Exercises the library's folder operations. A new folder is placed after the highest position,
 * and deleting one leaves a gap that only a move renumbers. Slugs come from names, lower-cased and
 * made unique with numeric suffixes. Failures come back as DbError kinds: AlreadyExists for a
 * clash and NotFound for a missing folder. `positions` reads the raw position column so gaps and
 * renumbering can be seen, and `slugs_of` gives the order folders() returns.
 */
#include <gtest/gtest.h>

#include "library.h"

namespace {

using store_test::Library;
using store_test::must;
using store_test::scalar;

using Folders = Library;

std::vector<std::string> slugs_of(const std::vector<model::Folder>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.slug);
  return out;
}

std::string positions(Library& lib) {
  return lib.text(
      "SELECT group_concat(position, ',') FROM (SELECT position FROM folders ORDER BY position, "
      "id)");
}

// Positions go 0,1. Deleting the folder at 0 leaves 1, and the next folder takes 2, one past the
// highest, without renumbering.
TEST_F(Folders, NewFoldersGoLastAndDeletingLeavesAGap) {
  auto a = must(db.create_folder("Alpha"));
  auto b = must(db.create_folder("Beta"));
  EXPECT_EQ(positions(*this), "0,1");
  must(db.delete_folder(a.id));
  auto c = must(db.create_folder("Gamma"));
  EXPECT_EQ(positions(*this), "1,2");
  EXPECT_EQ(slugs_of(must(db.folders())), (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(must(db.folder_id("gamma")), c.id);
  EXPECT_EQ(must(db.folder_id("beta")), b.id);
}

TEST_F(Folders, NamesAndSlugsAreUnique) {
  auto news = must(db.create_folder("News"));
  EXPECT_EQ(news.slug, "news");

  auto again = db.create_folder("News");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), db::DbError::Kind::AlreadyExists);
  // The refused create leaves no row behind.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders"), 1);

  // Letter case counts for names, not for slugs.
  auto upper = must(db.create_folder("NEWS"));
  // Names compare with letter case, so "NEWS" is accepted. Its slug is lower-case, "news" is
  // taken, and so it becomes "news-2".
  EXPECT_EQ(upper.slug, "news-2");

  // A name with no letters or digits gets the slug "folder", and the next one "folder-2".
  EXPECT_EQ(must(db.create_folder("!!!")).slug, "folder");
  EXPECT_EQ(must(db.create_folder("???")).slug, "folder-2");
}

TEST_F(Folders, FolderIdMatchesTheSlugExactly) {
  auto news = must(db.create_folder("News"));
  EXPECT_EQ(must(db.folder_id("news")), news.id);
  // folder_id matches the slug exactly, so "News" finds nothing.
  auto wrong = db.folder_id("News");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), db::DbError::Kind::NotFound);
}

TEST_F(Folders, EnsureFolderFindsByExactName) {
  auto first = must(db.create_folder("Tech"));
  must(db.create_folder("Art"));
  // ensure_folder returns the folder with exactly this name and neither adds nor moves anything.
  auto found = must(db.ensure_folder("Tech"));
  EXPECT_EQ(found, first);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders"), 2);
  EXPECT_EQ(positions(*this), "0,1");

  // A name differing only in case counts as new. It is created after the existing positions 0 and
  // 1, at 2.
  auto other = must(db.ensure_folder("tech"));
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(other.slug, "tech-2");
  EXPECT_EQ(scalar(db, "SELECT position FROM folders WHERE id = " + std::to_string(other.id.value)),
            2);
}

TEST_F(Folders, RenameKeepsOrFreesTheSlug) {
  auto news = must(db.create_folder("News"));
  auto second = must(db.create_folder("Second"));
  auto third = must(db.create_folder("Third"));

  // Renaming to the same name, or to one differing only in case, keeps the slug.
  EXPECT_EQ(must(db.rename_folder(news.id, "News")), "news");
  EXPECT_EQ(must(db.rename_folder(news.id, "NEWS")), "news");
  EXPECT_EQ(must(db.rename_folder(second.id, "News Room")), "news-room");
  // 'news' is taken and 'news-room' is read but does not clash.
  EXPECT_EQ(must(db.rename_folder(third.id, "news!")), "news-2");
  EXPECT_EQ(text("SELECT name FROM folders WHERE id = " + std::to_string(third.id.value)), "news!");

  // A name already held by another folder is refused, as in create_folder.
  auto clash = db.rename_folder(third.id, "News Room");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), db::DbError::Kind::AlreadyExists);

  auto gone = db.rename_folder(model::FolderId{999}, "Anything");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), db::DbError::Kind::NotFound);
}

// Deleting the folder leaves its feeds without a folder. The sidebar lists them by their old
// position, then by id.
TEST_F(Folders, DeleteKeepsTheFeedsOutsideAnyFolder) {
  auto folder = must(db.create_folder("Folder"));
  auto loose = add_feed("Loose");            // uncategorized, position 0
  auto inside_a = add_feed("A", folder.id);  // position 0 in the folder
  auto inside_b = add_feed("B", folder.id);  // position 1 in the folder
  must(db.delete_folder(folder.id));

  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds WHERE folder_id IS NULL"), 3);
  auto sidebar = must(db.sidebar());
  ASSERT_EQ(sidebar.uncategorized.size(), 3u);
  // Old positions 0, 0, 1 keep their order, ties by id.
  EXPECT_EQ(sidebar.uncategorized[0].id, loose.id);
  EXPECT_EQ(sidebar.uncategorized[1].id, inside_a.id);
  EXPECT_EQ(sidebar.uncategorized[2].id, inside_b.id);

  auto again = db.delete_folder(folder.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), db::DbError::Kind::NotFound);
}

// A move renumbers every folder 0..n-1, closing the gap left at 1. An index past the end puts the
// folder last. Moving a folder to where it already is changes nothing. For example, from a, b, c
// at 0, 2, 3, moving c to 0 gives c, a, b at 0, 1, 2.
TEST_F(Folders, MoveRenumbersEveryFolder) {
  auto a = must(db.create_folder("a"));
  auto gap = must(db.create_folder("gap"));
  auto b = must(db.create_folder("b"));
  auto c = must(db.create_folder("c"));
  must(db.delete_folder(gap.id));
  EXPECT_EQ(positions(*this), "0,2,3");

  struct Case {
    model::FolderId id;
    std::uint64_t index;
    std::vector<std::string> order;
  };
  for (const Case& k : std::vector<Case>{
           {c.id, 0, {"c", "a", "b"}},
           {c.id, 10, {"a", "b", "c"}},
           {a.id, 1, {"b", "a", "c"}},
           {a.id, 1, {"b", "a", "c"}},
           {c.id, 2, {"b", "a", "c"}},
       }) {
    must(db.move_folder(k.id, k.index));
    EXPECT_EQ(slugs_of(must(db.folders())), k.order) << "index " << k.index;
    EXPECT_EQ(positions(*this), "0,1,2");
  }
}

TEST_F(Folders, MovingAFolderThatIsGoneChangesNothing) {
  must(db.create_folder("a"));
  auto gone = must(db.create_folder("gone"));
  must(db.create_folder("b"));
  must(db.delete_folder(gone.id));

  // The failed move renumbers nothing, so the gap from the delete stays.
  auto r = db.move_folder(gone.id, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::NotFound);
  EXPECT_EQ(positions(*this), "0,2");
}

}  // namespace
