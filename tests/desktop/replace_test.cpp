/*
 * Tests replace: file_behind, which follows a chosen path through its symbolic links to the file
 * that is really written, and keep_access, which gives a new file's descriptor the mode and group
 * of the file it replaces. Link resolution is checked on relative, absolute, chained, directory
 * and dangling links, and on a loop. Access keeping is checked once with a group the process may
 * set and once, in a forked child, with one it may not. When the group cannot be kept, the group's
 * permission bits drop to those of others.
 */
#include "replace.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "store/store_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(Replace, TheFileBehindAPathIsWhereItsLinksEnd) {
  store_test::TempDir dir;
  const fs::path t = dir.path();
  fs::create_directories(t / "deep" / "inner");
  std::ofstream(t / "deep" / "real.opml") << "kept";
  fs::create_directory_symlink("deep/inner", t / "alias");
  // The ".." is taken from deep/inner, where the link really lives, which leads to deep/real.opml
  // and not to a file beside alias.
  fs::create_symlink("../real.opml", t / "deep" / "inner" / "up.opml");  // ".." from where it really is
  fs::create_symlink(t / "deep" / "real.opml", t / "absolute.opml");
  fs::create_symlink("absolute.opml", t / "chain.opml");
  // A link to a missing file still resolves, to where the file would be, so a save may create it.
  fs::create_symlink("deep/missing.opml", t / "dangling.opml");
  fs::create_symlink("loop-b", t / "loop-a");
  fs::create_symlink("loop-a", t / "loop-b");

  struct Case {
    fs::path chosen, behind;
  } cases[] = {
      {t / "deep" / "real.opml", t / "deep" / "real.opml"},
      {t / "new.opml", t / "new.opml"},
      {t / "absolute.opml", t / "deep" / "real.opml"},
      {t / "chain.opml", t / "deep" / "real.opml"},
      {t / "alias" / "up.opml", t / "deep" / "real.opml"},
      {t / "dangling.opml", t / "deep" / "missing.opml"},
  };
  for (const auto& c : cases) {
    auto behind = replace::file_behind(c.chosen);
    ASSERT_TRUE(behind) << c.chosen << ": " << behind.error();
    EXPECT_FALSE(fs::is_symlink(*behind)) << c.chosen;
    EXPECT_EQ(behind->filename(), c.behind.filename()) << c.chosen;
    // Parents are compared with equivalent so that two spellings of the same directory still
    // match.
    EXPECT_TRUE(fs::equivalent(behind->parent_path(), c.behind.parent_path())) << c.chosen << " -> " << *behind;
  }

  auto looped = replace::file_behind(t / "loop-a");
  ASSERT_FALSE(looped);
  // The loop ends in the system's message for ELOOP.
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links");
}

// The groups this process is in, its own first.
std::vector<gid_t> my_groups() {
  // getgroups(0, ...) gives the count, and -1 is clamped to 0. The second call may return fewer,
  // so the vector is resized to what it actually filled.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  groups.insert(groups.begin(), ::getegid());
  return groups;
}

struct stat stat_of(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

TEST(Replace, ANewFileTakesTheOldOnesModeAndGroup) {
  store_test::TempDir dir;
  std::ofstream(dir.path() / "old") << "old";
  fs::permissions(dir.path() / "old", fs::perms(0640));
  // Another group of this process's, if it has one; as root, any.
  auto groups = my_groups();
  std::optional<gid_t> group;
  // Root may chown to any group, so any id different from its own will do; otherwise the last
  // supplementary group is used, and a process with no other group leaves old in its own.
  if (::geteuid() == 0) group = groups[0] + 4321;
  else if (groups.size() > 1) group = groups.back();
  if (group) {
    ASSERT_EQ(::chown(dir.file("old").c_str(), static_cast<uid_t>(-1), *group), 0);
  }
  struct stat old{};
  ASSERT_EQ(::stat(dir.file("old").c_str(), &old), 0);

  // Created 0600, so a result of 0640 shows that keep_access changed it.
  int fd = ::open(dir.file("new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(replace::keep_access(fd, old));
  EXPECT_EQ(stat_of(fd).st_mode & 07777, 0640u);
  EXPECT_EQ(stat_of(fd).st_gid, old.st_gid);
  ::close(fd);
}

TEST(Replace, AGroupThatCannotBeKeptGetsNoMoreThanAnyoneElse) {
  // Run by an ordinary user; as root, by nobody.
  constexpr uid_t kNobody = 65534;
  store_test::TempDir dir;
  int fd = ::open(dir.file("new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::fchown(fd, kNobody, kNobody), 0);
  }
  const struct stat before = stat_of(fd);

  // A group the one who runs it is not in.
  auto mine = root ? std::vector<gid_t>{kNobody} : my_groups();
  // Picks the smallest id not in the list; as root the list holds only nobody, so this is 0.
  gid_t foreign = 0;
  while (std::find(mine.begin(), mine.end(), foreign) != mine.end()) ++foreign;
  struct stat old = before;
  old.st_gid = foreign;
  old.st_mode = S_IFREG | 0640;

  // The privilege drop happens in a child so that the test process keeps its ids. The exit code
  // carries the result: 0 kept, 1 refused, 2 could not become nobody. _exit skips the test
  // framework's cleanup in the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    ::_exit(replace::keep_access(fd, old) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The group stays as it was, and from the old 0640 the group's read bit is dropped because
  // others had none.
  EXPECT_EQ(stat_of(fd).st_gid, before.st_gid);
  EXPECT_EQ(stat_of(fd).st_mode & 07777, 0600u);  // others could not read it, so the group's users cannot
  ::close(fd);
}

}  // namespace
