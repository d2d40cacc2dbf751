/*
 * Tests which addresses count as the application's own page and which the outside opener may
 * receive, how the page bridge answers and refuses messages, and where the install command goes in
 * the default menu. The bridge is built from the application's origin and a version text. Each
 * message goes through handle with the sending page's address, and the test checks the returned ok
 * flag and text. Listeners registered with listen run only for emit messages that pass every
 * check.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge.h"
#include "links.h"
#include "shell.h"

namespace {

// Throws on a text that does not parse, so a mistyped case stops the test with its text instead of
// being compared as some other address.
url::Url u(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) throw std::runtime_error("does not parse: " + text);
  return *parsed;
}

TEST(Links, OnlyTheServersOwnOriginIsTheApplication) {
  // Only scheme, host and port decide: user info and path do not matter, while localhost, https,
  // another port or the default port of 80 each make a different origin.
  const url::Url app = u("http://127.0.0.1:4711/");
  struct Case {
    const char* address;
    bool app;
  } cases[] = {
      {"http://127.0.0.1:4711/feeds/x?unread=1#top", true},
      {"http://user:pw@127.0.0.1:4711/settings", true},
      {"http://localhost:4711/", false},
      {"https://127.0.0.1:4711/", false},
      {"http://127.0.0.1:4712/", false},
      {"http://127.0.0.1/", false},
      {"https://example.com/article", false},
      {"blob:http://127.0.0.1:4711/0b1c", true},
      {"blob:nonsense", false},
      {"mailto:reader@example.com", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(links::is_app_url(app, u(c.address)), c.app) << c.address;
  // An address with no real origin, such as about:blank, does not count as the application even
  // when compared with itself.
  EXPECT_FALSE(links::is_app_url(u("about:blank"), u("about:blank")));
}

TEST(Links, TheOpenerGetsOnlyWebAndMailAddresses) {
  for (const char* yes : {"http://example.com/", "https://example.com/a", "mailto:reader@example.com"})
    EXPECT_TRUE(links::may_open(u(yes))) << yes;
  // A blob address is refused even when its inner origin is an https site.
  for (const char* no : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "ftp://example.com/",
                         "blob:https://example.com/1", "vbscript:x", "smb://host/share"})
    EXPECT_FALSE(links::may_open(u(no))) << no;
}

TEST(Bridge, AnswersOnlyItsOwnPage) {
  bridge::Bridge b(u("http://127.0.0.1:4711/"), "0.1.58");
  int ready = 0;
  // Counts deliveries of page-ready, so the test can see which messages reached listeners.
  b.listen("page-ready", [&] { ++ready; });

  auto version = b.handle("http://127.0.0.1:4711/settings", R"({"cmd":"version"})");
  EXPECT_TRUE(version.ok);
  // The reply text is JSON, so the version comes back as a quoted string.
  EXPECT_EQ(version.text, R"("0.1.58")");

  EXPECT_TRUE(b.handle("http://127.0.0.1:4711/", R"({"cmd":"emit","event":"page-ready","payload":null})").ok);
  // Emitting an event that has no listener still succeeds.
  EXPECT_TRUE(b.handle("http://127.0.0.1:4711/", R"({"cmd":"emit","event":"nobody-listens"})").ok);
  EXPECT_EQ(ready, 1);

  struct Refused {
    const char* page;
    const char* message;
    // The page check comes first: a valid command from a foreign page gets the same refusal as an
    // unknown one would not.
    const char* text;
  } refused[] = {
      {"http://localhost:4711/", R"({"cmd":"version"})", "the desktop shell answers only its own page"},
      {"https://example.com/", R"({"cmd":"emit","event":"page-ready"})", "the desktop shell answers only its own page"},
      {"http://127.0.0.1:4711/", R"({"cmd":"install","path":"/"})", "the desktop shell offers no command \"install\""},
      {"http://127.0.0.1:4711/", R"("version")", "not a desktop command"},
      {"http://127.0.0.1:4711/", R"({"cmd":"emit","event":7})", "an event needs a name"},
  };
  for (const auto& r : refused) {
    auto reply = b.handle(r.page, r.message);
    EXPECT_FALSE(reply.ok) << r.message;
    EXPECT_EQ(reply.text, r.text);
  }
  // None of the refused messages reached the listener, so the count is still the one page-ready
  // from before.
  EXPECT_EQ(ready, 1);
}

TEST(Bridge, ScriptsCarryTheirTextsAsJson) {
  std::string s = bridge::script(u("http://127.0.0.1:4711/"));
  // The origin is written as a JSON string without a trailing slash, as location.origin reports
  // it.
  EXPECT_NE(s.find(R"(location.origin !== "http://127.0.0.1:4711")"), std::string::npos);
  // The dispatch call is guarded by the global's presence, so it does nothing on a page that has
  // no handler.
  EXPECT_EQ(bridge::dispatch_script("update-ready", {{"version", "2.0.1"}}),
            R"(window.__LARKSPINDLE_DISPATCH__ && window.__LARKSPINDLE_DISPATCH__("update-ready", {"version":"2.0.1"});)");
}

}  // namespace

namespace {

TEST(Menu, TheInstallerGoesAfterTheFirstItemOfTheFirstSubmenu) {
  using platform::MenuItem;
  using platform::Submenu;
  platform::Menu menu = platform::default_menu();
  ASSERT_TRUE(std::holds_alternative<Submenu>(menu.front()));
  std::string first = std::get<Submenu>(menu.front()).items.front().id;
  desktop::add_install_command_line(menu);
  const auto& items = std::get<Submenu>(menu.front()).items;
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].id, first);
  EXPECT_EQ(items[1].id, "install-command-line");
  EXPECT_EQ(items[1].text, "Install Command Line Tool\u2026");
  // The ellipsis U+2026 takes three bytes in UTF-8, so the 25 plain characters make 28 bytes.
  EXPECT_EQ(items[1].text.size(), 28u);
  EXPECT_TRUE(items[1].enabled);
  EXPECT_TRUE(items[1].accelerator.empty());

  // When the menu's first entry is a plain item, the command is not added to a later submenu
  // either.
  platform::Menu no_submenu = {MenuItem{"x", "X"}, Submenu{"Later", {MenuItem{"y", "Y"}}}};
  desktop::add_install_command_line(no_submenu);
  EXPECT_EQ(std::get<Submenu>(no_submenu[1]).items.size(), 1u);  // placed nowhere
  platform::Menu empty;
  desktop::add_install_command_line(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
