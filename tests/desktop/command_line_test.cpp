/*
 * Exercises install_command_line, which links a target path to the CLI program that sits beside
 * the desktop executable and reports through a dialog callback. Each test builds an Installer from
 * a callback giving the executable's path, a privileged runner's path, the target and a recorder
 * for dialogs. When the target's folder exists the link is made directly, with no runner. When the
 * folder is missing, the runner is started, and here it is a shell script that runs, refuses or
 * dismisses the request.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "store/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::DialogKind;

// Records each callback so that a test can compare the whole sequence of messages at once.
struct Dialog {
  std::string message;
  DialogKind kind;
  bool operator==(const Dialog&) const = default;
};

// The default owner_all makes the file executable, which the fake runner scripts need.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

std::string link_of(const fs::path& p) { return fs::read_symlink(p).string(); }

const std::string kSuccess = "Open a new terminal window and run `larkspindle --help` to get started.";

// Members initialise in declaration order, so each path is built from the one before it, starting
// from the temporary dir.
class Installer : public ::testing::Test {
 protected:
  store_test::TempDir dir;
  fs::path app_dir = dir.path() / "app";
  fs::path exe = app_dir / "larkspindle-desktop";
  fs::path program = app_dir / "larkspindle-cli";
  fs::path bin = dir.path() / "bin";
  fs::path target = bin / "larkspindle";
  std::vector<Dialog> dialogs;

  void SetUp() override {
    fs::create_directories(app_dir);
    write_file(exe, "desktop");
    write_file(program, "#!/bin/sh\n");
  }

  // A stand-in for the privileged runner: runs the command itself, or refuses, or acts as if
  // the reader dismissed the password prompt.
  std::string runner(const std::string& body) {
    // The script receives the runner's arguments, so a body of exec "$@" runs the privileged
    // command itself.
    fs::path p = dir.path() / "fake-pkexec";
    write_file(p, "#!/bin/sh\n" + body + "\n");
    return p.string();
  }

  // This default path doesn't exist, so any test using it either needs no privileged step or
  // expects the start failure.
  void install(const std::string& runner_path = "/nonexistent/pkexec") {
    command_line::Installer in{[this]() -> core::Result<std::string, std::string> { return exe.string(); },
                               runner_path, target,
                               [this](const std::string& m, DialogKind k) { dialogs.push_back({m, k}); }};
    command_line::install_command_line(in);
  }
};

TEST_F(Installer, LinksTheShippedProgramWithoutAsking) {
  fs::create_directories(bin);
  install();
  EXPECT_EQ(link_of(target), program.string());
  EXPECT_EQ(dialogs, (std::vector<Dialog>{{kSuccess, DialogKind::Info}}));
}

TEST_F(Installer, ReplacesAnyLinkButNothingElse) {
  fs::create_directories(bin);
  // Both a dangling link and a link to an unrelated file are replaced.
  for (const char* points_to : {"/nowhere/at/all", "/bin/sh"}) {
    fs::create_symlink(points_to, target);
    install();
    EXPECT_EQ(link_of(target), program.string()) << points_to;
    fs::remove(target);
  }

  // A regular file, and then a directory, at the target are left in place, and each gets the same
  // error.
  write_file(target, "someone else's");
  install();
  fs::remove(target);
  fs::create_directory(target);
  install();
  const std::string taken = "Couldn't install the command line tool. " + target.string() +
                            " is already there, and it isn't larkspindle's.";
  EXPECT_EQ(dialogs, (std::vector<Dialog>{{kSuccess, DialogKind::Info},
                                          {kSuccess, DialogKind::Info},
                                          {taken, DialogKind::Error},
                                          {taken, DialogKind::Error}}));
}

TEST_F(Installer, WithoutTheShippedProgramThereIsNothingToInstall) {
  fs::remove(program);
  // If it ran, the script would create fake-pkexec.ran beside itself, since $0 is its own path.
  install(runner("touch \"$0.ran\""));
  EXPECT_EQ(dialogs, (std::vector<Dialog>{{"Only the installed app comes with the command line tool.", DialogKind::Error}}));
  EXPECT_FALSE(fs::exists(dir.path() / "fake-pkexec.ran"));
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(Installer, AMissingFolderGoesThroughThePrivilegedStep) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Dialog> dialogs;
    bool linked;
  } cases[] = {
      {"granted", "exec \"$@\"", {{kSuccess, DialogKind::Info}}, true},
      {"refused",
       "echo '  Error executing command as another user: Not authorized  ' >&2; exit 127",
       {{"Couldn't install the command line tool. Error executing command as another user: Not authorized",
         DialogKind::Error}},
       false},
      {"cancelled", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", {}, false},
  };
  // The expected dialogs show that the refusal text is trimmed of spaces, while a dismissed prompt
  // produces no dialog at all.
  for (auto& c : cases) {
    dialogs.clear();
    // Removing bin makes each case start with the folder missing, which forces the privileged
    // step.
    fs::remove_all(bin);
    install(runner(c.body));
    EXPECT_EQ(dialogs, c.dialogs) << c.name;
    EXPECT_EQ(fs::is_symlink(target), c.linked) << c.name;
    if (c.linked) {
      EXPECT_EQ(link_of(target), program.string());
    }
  }
}

TEST_F(Installer, ARunnerThatCannotStartIsReported) {
  install("/nonexistent/pkexec");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, DialogKind::Error);
  EXPECT_EQ(dialogs[0].message, "Couldn't install the command line tool. /nonexistent/pkexec: No such file or directory");
}

TEST_F(Installer, QuotesInThePathReachTheLinkUnchanged) {
  // SetUp is called again after the paths change, so that the files exist under the quoted folder.
  app_dir = dir.path() / "it's \"odd\" \\ here $(id)";
  exe = app_dir / "larkspindle-desktop";
  program = app_dir / "larkspindle-cli";
  SetUp();
  install(runner("exec \"$@\""));
  EXPECT_EQ(link_of(target), program.string());
  EXPECT_EQ(dialogs, (std::vector<Dialog>{{kSuccess, DialogKind::Info}}));
}

TEST(CommandLine, ShellQuoting) {
  EXPECT_EQ(command_line::shell_quoted("/usr/local/bin"), "'/usr/local/bin'");
  // The single quote closes the quoting, is escaped on its own, and then the quoting reopens.
  EXPECT_EQ(command_line::shell_quoted("/a/it's"), R"('/a/it'\''s')");
  EXPECT_EQ(command_line::privileged_arguments("/opt/l/larkspindle-cli", "/usr/local/bin/larkspindle"),
            (std::vector<std::string>{
                "/bin/sh", "-c",
                "mkdir -p '/usr/local/bin' && ln -sfn '/opt/l/larkspindle-cli' '/usr/local/bin/larkspindle'"}));
}

}  // namespace
