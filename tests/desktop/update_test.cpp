/*
 * Tests the desktop updater end to end. A scripted HTTP service serves a manifest and a tar
 * release, which is signed by the minisign program with a test key. The UpdateLoop fixture writes
 * two old program files, runs keep_up_to_date with hooks that record announcements, report lines,
 * waits and restarts, and makes the first wait end the loop, so that each run is a single check.
 * The same bridge stays in the fixture, so page events sent after a run still reach the hooks.
 * Further tests cover release::members checking archive contents, release::install replacing files
 * with a rollback, the built-in configuration, and version ordering.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge.h"
#include "config.h"
#include "release.h"
#include "release_fixture.h"
#include "signature.h"
#include "store/store_fixture.h"
#include "support/scripted_server.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::SigningKey;
using desktop_test::manifest;
using desktop_test::ustar;
using namespace std::chrono_literals;
using support::Reply;
using support::ScriptedServer;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same origin twice: as a parsed Url for the bridge and as the page address passed to handle.
const url::Url kApp = *url::Url::parse("http://127.0.0.1:4711/");
const std::string kPage = "http://127.0.0.1:4711/";

class UpdateLoop : public ::testing::Test {
 protected:
  store_test::TempDir dir;
  ScriptedServer service;
  SigningKey key;
  const std::string release = ustar({{"larkspindle-desktop", "new desktop"}, {"larkspindle-cli", "new cli"}});

  // Guards the recorded vectors, which the hooks fill from the update task's thread.
  std::mutex m;
  std::vector<std::string> announced, lines;
  std::vector<std::chrono::seconds> waits;
  int restarts = 0;
  bridge::Bridge page{kApp, "0.1.58"};

  void SetUp() override {
    std::ofstream(dir.path() / "larkspindle-desktop") << "old desktop";
    std::ofstream(dir.path() / "larkspindle-cli") << "old cli";
    // Installed programs are 0755, so a test can check that the installed replacement keeps that
    // mode.
    for (const auto& name : release::kProgramFiles) fs::permissions(dir.path() / name, fs::perms(0755));  // as installed
  }

  desktop::AppConfig config(const std::string& endpoint) {
    desktop::AppConfig c = *desktop::AppConfig::built_in();
    c.updater.endpoint = endpoint;
    // Trusts the test's own key, so only releases signed by it pass.
    c.updater.pubkey = key.public_key();
    return c;
  }

  // Runs the loop until it asks for its first wait (which ends it) or ends by itself.
  void run(const std::string& endpoint, std::optional<fs::path> install_dir = std::nullopt) {
    update::Hooks hooks;
    hooks.announce = [this](const nlohmann::json& p) {
      std::lock_guard lock(m);
      announced.push_back(p.dump());
    };
    hooks.restart = [this] { ++restarts; };
    hooks.report = [this](const std::string& line) {
      std::lock_guard lock(m);
      lines.push_back(line);
    };
    hooks.wait = [this](std::chrono::seconds d, const std::stop_token&) {
      std::lock_guard lock(m);
      waits.push_back(d);
      return false;
    };
    // Joining the jthread makes every hook call finish before the test makes its checks. With no
    // folder given, the fixture's directory is the install folder.
    std::jthread task = update::keep_up_to_date(page, update::Updater(config(endpoint), install_dir.value_or(dir.path())), std::move(hooks));
    task.join();
  }

  void serve(const std::string& version, const std::string& archive, const std::string& sig) {
    // The manifest points back at this service for the archive, and the same URL and signature are
    // listed for both Linux platforms.
    service.on("/latest.json", Reply::ok(manifest(version, service.url("/release.tar"), sig), "application/json"));
    service.on("/release.tar", Reply::ok(archive, "application/x-tar"));
  }

  void page_says(const std::string& event) {
    // The event name is spliced into JSON unescaped, so it must need no escaping.
    ASSERT_TRUE(page.handle(kPage, R"({"cmd":"emit","event":")" + event + R"("})").ok);
  }

  void expect_unchanged() {
    EXPECT_EQ(read(dir.path() / "larkspindle-desktop"), "old desktop");
    EXPECT_EQ(read(dir.path() / "larkspindle-cli"), "old cli");
    // Exactly two entries mean no download, temporary or backup file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
};

TEST_F(UpdateLoop, ANewerReleaseIsInstalledAndAnnounced) {
  serve("0.1.59", release, key.sign("0.1.59", release));
  run(service.url("/latest.json"));

  EXPECT_EQ(read(dir.path() / "larkspindle-desktop"), "new desktop");
  EXPECT_EQ(read(dir.path() / "larkspindle-cli"), "new cli");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "larkspindle-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no leftovers
  EXPECT_EQ(announced, std::vector<std::string>{R"({"version":"0.1.59"})"});
  EXPECT_TRUE(waits.empty());  // no further check in this run
  EXPECT_TRUE(lines.empty());

  // Each page-ready announces the installed version again: one announcement from the run plus two
  // here makes three.
  page_says("page-ready");  // after each reload of the page
  page_says("page-ready");
  EXPECT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced.back(), R"({"version":"0.1.59"})");
  page_says("restart-to-update");
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateLoop, NothingNewerMeansTheNextCheckInSixHours) {
  serve("0.1.58", release, key.sign("0.1.58", release));
  run(service.url("/latest.json"));
  // 21600 seconds is six hours.
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{21600s});
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(service.requests("/release.tar").size(), 0u);
  page_says("page-ready");
  EXPECT_TRUE(announced.empty());
  page_says("restart-to-update");  // even with nothing installed
  EXPECT_EQ(restarts, 1);
  expect_unchanged();
}

TEST_F(UpdateLoop, EveryFailureIsOneLineAndChangesNothing) {
  SigningKey other;
  std::uint16_t closed_port;
  {
    ScriptedServer gone;
    closed_port = gone.port();
  }
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port) + "/latest.json";
  // Sends the first 700 bytes while claiming the full length and then closes, so the client sees a
  // body that is cut short.
  Reply truncated = Reply::ok(release.substr(0, 700), "application/x-tar").header("Content-Length", std::to_string(release.size()));
  truncated.framing = Reply::Framing::Close;
  const std::string damaged = "not a tar at all";

  struct Case {
    const char* name;
    std::function<void()> script;  // sets up the service
    std::string endpoint;          // empty: the service's manifest
    std::string says;
  } cases[] = {
      {"signed by another key", [&] { serve("0.1.59", release, other.sign("0.1.59", release)); }, "",
       "does not match: it is signed by another key"},
      {"signed for another version", [&] { serve("0.1.60", release, key.sign("0.1.59", release)); }, "",
       "its trusted comment is not \"larkspindle release 0.1.60\""},
      {"signed for another archive", [&] { serve("0.1.59", release, key.sign("0.1.59", release + "x")); }, "",
       "not the signature of this file"},
      {"a legacy signature", [&] { serve("0.1.59", release, key.sign("0.1.59", release, {"-l"})); }, "",
       "does not match"},
      {"signature not Base64", [&] { serve("0.1.59", release, "%%%"); }, "", "not a minisign signature"},
      {"signature of another form", [&] { serve("0.1.59", release, desktop_test::base64(std::string(64, 's'))); }, "",
       "not a minisign signature"},
      {"truncated download",
       [&] {
         serve("0.1.59", release, key.sign("0.1.59", release));
         // Registered after serve, so the archive gets the truncated reply instead.
         service.on("/release.tar", truncated);
       },
       "", "could not fetch"},
      {"signed but damaged archive", [&] { serve("0.1.59", damaged, key.sign("0.1.59", damaged)); }, "", "damaged"},
      {"unreachable service", [] {}, unreachable, "could not fetch http://127.0.0.1:"},
      {"garbage answer", [&] { service.on("/latest.json", Reply::ok("<html>oops</html>", "text/html")); }, "",
       "not a release manifest"},
      {"service error", [&] { service.on("/latest.json", Reply::with_status(503)); }, "", "HTTP status 503"},
      {"plain http elsewhere", [] {}, "http://updates.example.com/latest.json", "not an https address"},
  };
  for (auto& c : cases) {
    // Lines and waits start fresh for each case; announcements accumulate and must still be empty
    // at the end.
    lines.clear();
    waits.clear();
    c.script();
    run(c.endpoint.empty() ? service.url("/latest.json") : c.endpoint);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("could not update larkspindle: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << c.name << ": " << lines[0];
    // The single newline is the last character, so a report is exactly one line.
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << c.name;
    EXPECT_EQ(waits, std::vector<std::chrono::seconds>{21600s}) << c.name;
    expect_unchanged();
  }
  EXPECT_TRUE(announced.empty());
}

TEST_F(UpdateLoop, WithoutTheProgramsFolderNothingIsInstalled) {
  serve("0.1.59", release, key.sign("0.1.59", release));
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // An empty install folder with the working directory at the programs shows that the current
  // directory is not used instead.
  run(service.url("/latest.json"), fs::path());
  fs::current_path(cwd);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "could not update larkspindle: could not find the installed program\n");
  expect_unchanged();
}

// An archive in a file, as the updater keeps a download.
class ArchiveFile {
 public:
  // An anonymous memory file gives a descriptor that can be read like a kept download.
  explicit ArchiveFile(const std::string& bytes) : fd_(::memfd_create("release", MFD_CLOEXEC)) {
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~ArchiveFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(Release, ArchivesHoldExactlyTheProgramFiles) {
  const std::string d = "larkspindle-desktop", c = "larkspindle-cli";
  // A leading "./" is accepted and stripped. The second member's data starts at 1536: the first
  // header at 512, "D" padded to a 512-byte block, and then the second header's 512.
  ArchiveFile good(ustar({{"./" + d, "D"}, {c, std::string(1000, 'c')}}));
  auto members = release::members(good.fd());
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].name, d);
  EXPECT_EQ((*members)[0].size, 1u);
  EXPECT_EQ((*members)[1].name, c);
  EXPECT_EQ((*members)[1].offset, 3 * 512u);
  EXPECT_EQ((*members)[1].size, 1000u);

  struct Case {
    const char* name;
    std::string archive;
  } refused[] = {
      {"a path outside", ustar({{"../" + d, "D"}, {c, "C"}})},
      {"a nested path", ustar({{"bin/" + d, "D"}, {c, "C"}})},
      {"a file missing", ustar({{d, "D"}})},
      {"a file twice", ustar({{d, "D"}, {d, "E"}, {c, "C"}})},
      {"an extra file", ustar({{d, "D"}, {c, "C"}, {"evil.so", "x"}})},
      {"cut short", ustar({{d, "D"}, {c, std::string(2000, 'c')}}).substr(0, 1800)},
      {"empty", ""},
  };
  // The temporary ArchiveFile lives until the end of the full expression, so its descriptor stays
  // open during members.
  for (const auto& r : refused) EXPECT_FALSE(release::members(ArchiveFile(r.archive).fd())) << r.name;
}

class Install : public ::testing::Test {
 protected:
  store_test::TempDir dir;
  ArchiveFile archive{ustar({{"larkspindle-desktop", "new desktop"}, {"larkspindle-cli", "new cli"}})};

  void SetUp() override {
    std::ofstream(dir.path() / "larkspindle-desktop") << "old desktop";
    std::ofstream(dir.path() / "larkspindle-cli") << "old cli";
  }
  // Rename can be replaced so that a test can make a chosen rename fail; the archive's members are
  // assumed valid.
  core::Result<void, std::string> install(const release::Rename& rename = ::rename) {
    return release::install(dir.path(), archive.fd(), *release::members(archive.fd()), rename);
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const std::vector<std::string> both = {"larkspindle-cli", "larkspindle-desktop"};
};

TEST_F(Install, ATargetThatCannotBeReplacedStopsItBeforeAnyRename) {
  fs::remove(dir.path() / "larkspindle-cli");
  // A non-empty directory in place of the CLI program cannot be replaced, so install must fail
  // before it renames anything, leaving the desktop program old as well.
  fs::create_directory(dir.path() / "larkspindle-cli");
  std::ofstream(dir.path() / "larkspindle-cli" / "inside") << "kept";
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larkspindle-cli"), std::string::npos) << r.error();
  EXPECT_EQ(read(dir.path() / "larkspindle-desktop"), "old desktop");
  EXPECT_EQ(read(dir.path() / "larkspindle-cli" / "inside"), "kept");
  EXPECT_EQ(listing(), both);
}

TEST_F(Install, EachProgramKeepsItsModeAndOneNewToTheFolderMayBeRunByAnyone) {
  fs::permissions(dir.path() / "larkspindle-desktop", fs::perms(0700));
  // The desktop program keeps 0700, and the missing CLI program is created as 0755.
  fs::remove(dir.path() / "larkspindle-cli");
  ASSERT_TRUE(install());
  EXPECT_EQ(fs::status(dir.path() / "larkspindle-desktop").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir.path() / "larkspindle-cli").permissions(), fs::perms(0755));
  EXPECT_EQ(listing(), both);
}

TEST_F(Install, ASecondRenameThatFailsPutsTheFirstBack) {
  int renames = 0;
  auto r = install([&](const char* from, const char* to) {
    if (++renames == 2) {  // larkspindle-cli's
      // errno is set because the error text is built from it.
      errno = EBUSY;
      return -1;
    }
    return ::rename(from, to);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not replace " + (dir.path() / "larkspindle-cli").string() + ": " + std::strerror(EBUSY));
  // Three calls: the desktop program's rename, the failed one, and the one that puts the first
  // back.
  EXPECT_EQ(renames, 3);  // the desktop program's, the failed one, and putting the first back
  EXPECT_EQ(read(dir.path() / "larkspindle-desktop"), "old desktop");
  EXPECT_EQ(read(dir.path() / "larkspindle-cli"), "old cli");
  EXPECT_EQ(listing(), both);

  // After the rollback, the folder is left so that a second attempt installs both programs.
  ASSERT_TRUE(install());
  EXPECT_EQ(read(dir.path() / "larkspindle-desktop"), "new desktop");
  EXPECT_EQ(read(dir.path() / "larkspindle-cli"), "new cli");
  EXPECT_EQ(listing(), both);
}

TEST(Config, TheBuiltInConfigurationHoldsTheUpdateSettings) {
  auto c = desktop::AppConfig::built_in();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "larkspindle");
  EXPECT_EQ(c->version_text, "0.1.58");
  EXPECT_TRUE(c->updater.endpoint.starts_with("https://"));
  EXPECT_TRUE(c->updater.endpoint.ends_with("/updates/latest.json"));

  // A minisign public key text, in Base64.
  const std::string shipped = nlohmann::json::parse(std::string(desktop::kConfigText))["plugins"]["updater"]["pubkey"];
  EXPECT_EQ(shipped.size(), 152u);
  auto text = signature::base64_decode(shipped);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("untrusted comment: minisign public key ")) << *text;

  auto with_key = [](const std::string& pubkey) {
    return desktop::AppConfig::parse(R"({"product_name":"l","version":"0.1.58","identifier":"i",
        "plugins":{"updater":{"endpoints":["https://x/"],"pubkey":")" + pubkey + R"("}}})");
  };
  SigningKey key;
  auto ours = with_key(key.pubkey_setting());
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->updater.pubkey.key, key.public_key().key);
  // Refused settings: a too short text, a raw key without the key text around it, the key text
  // with its start cut off, and text that is not Base64.
  const std::vector<std::string> refused = {"c2hvcnQ=", "FjGadGjTp77T/VR0vNKcJEIbkXB+wxm3flwytUwzFfY=",  // a raw key
                                            desktop_test::base64(key.public_key_text().substr(20)), "%%%"};
  for (const std::string& bad : refused)
    EXPECT_FALSE(with_key(bad)) << bad;
  // A configuration without the updater section is refused.
  EXPECT_FALSE(desktop::AppConfig::parse(R"({"product_name":"l","version":"1.2","identifier":"i"})"));
}

TEST(Config, Versions) {
  using desktop::Version;
  EXPECT_LT(*Version::parse("0.1.58"), *Version::parse("0.1.59"));
  EXPECT_LT(*Version::parse("0.1.59"), *Version::parse("0.2.0"));
  // Each part is compared as a number, so 9 is less than 10. A version needs exactly three parts,
  // with no leading zeros, signs or suffixes.
  EXPECT_LT(*Version::parse("0.9.99"), *Version::parse("0.10.0"));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1.02.3", "a.b.c", "1.2.3-rc1", "1..3", "-1.2.3"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

}  // namespace
