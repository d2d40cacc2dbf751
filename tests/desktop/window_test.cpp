#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "bridge.h"
#include "poller/loop.h"
#include "process.h"
#include "release_fixture.h"
#include "support/scripted_server.h"
#include "update.h"
#include "window_fixture.h"

namespace desktop_test {
namespace {

// A POST without a body of note to the in-process server; its status, or 0 when nothing answered.
long post(const url::Url& base, const std::string& path, const std::string& json) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  std::string address = base.origin() + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(c.get()) == CURLE_OK) curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return status;
}

void send_focus(GtkWindow* w, bool in) {
  GdkEvent* ev = gdk_event_new(GDK_FOCUS_CHANGE);
  ev->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  ev->focus_change.send_event = TRUE;
  ev->focus_change.in = in;
  gtk_widget_send_focus_change(GTK_WIDGET(w), ev);
  gdk_event_free(ev);
}

bool save_screenshot(WebKitWebView* view, const std::string& path) {
  struct Shot {
    bool done = false;
    bool saved = false;
    std::string path;
  } shot{false, false, path};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* s = static_cast<Shot*>(p);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface) {
          s->saved = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        s->done = true;
      },
      &shot);
  pump_until([&] { return shot.done; });
  return shot.saved;
}

// Windows of the application (menus and pop-ups are windows of their own to the toolkit).
unsigned windows() {
  GList* all = gtk_window_list_toplevels();
  unsigned n = 0;
  for (GList* w = all; w; w = w->next) n += gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL;
  g_list_free(all);
  return n;
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Adds a link to the page and clicks it, as a reader would in an article.
void click(WebKitWebView* view, const std::string& href, const std::string& target = "") {
  page_eval(view, "const a = document.createElement('a'); a.href = " + quoted(href) + "; a.target = " +
                      quoted(target) + "; a.textContent = 'x'; document.body.append(a); a.click(); a.remove();");
}

TEST_F(Window, OpensOnTheLibraryAndShowsThePage) {
  add_feed("Morning Notes", std::nullopt, core::Instant::now().secs + 3600);  // not fetched while the test runs
  open();
  wait_for_page();
  EXPECT_EQ(webkit_web_view_get_uri(view()), shell->address().href());
  EXPECT_TRUE(shell->address().href().starts_with("http://127.0.0.1:"));
  EXPECT_STREQ(gtk_window_get_title(gtk_window()), "larkspindle");
  int w = 0, h = 0;
  gtk_window_get_size(gtk_window(), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 820);
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return document.body.innerText.includes('Morning Notes');") == "true"; }));

  EXPECT_EQ(page_eval(view(), "return typeof window.__LARKSPINDLE_BRIDGE__;"), R"("object")");
  EXPECT_EQ(page_eval(view(), "return await window.__LARKSPINDLE_BRIDGE__.getVersion();"), R"("0.1.58")");
  // The settings view shows the version it got through the bridge.
  page_eval(view(), "history.pushState({}, '', '/settings'); dispatchEvent(new PopStateEvent('popstate'));");
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return document.body.innerText.includes('larkspindle 0.1.58');") == "true"; }));
  page_eval(view(), "history.back();");
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return location.pathname;") == R"("/")"; }));
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return document.body.innerText.includes('Morning Notes');") == "true"; }));
  EXPECT_TRUE(save_screenshot(view(), std::string(LARKSPINDLE_DESKTOP_ARTIFACTS) + "/desktop-window.png"));

  gtk_window_resize(gtk_window(), 300, 200);  // no smaller than its minimum
  pump_until([] { return false; }, 300ms);
  gtk_window_get_size(gtk_window(), &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 480);
}

TEST_F(Window, LinksToOtherSitesGoToTheOpenerAndTheWindowStays) {
  open();
  wait_for_page();
  const std::string page = webkit_web_view_get_uri(view());
  const std::string port = shell->address().port();

  click(view(), "https://example.com/article");
  click(view(), "mailto:reader@example.com");
  click(view(), "http://localhost:" + port + "/");
  click(view(), "https://example.com/other-tab", "_blank");
  page_eval(view(), "window.open('https://example.com/popup');");
  click(view(), "/settings", "_blank");  // a new window on the application: nothing
  click(view(), "javascript:void(0)");
  click(view(), "file:///etc/passwd");
  click(view(), "data:text/html,hello");

  // Sorted: each address goes to its own opener, whichever finishes first.
  const std::vector<std::string> expected = {"http://localhost:" + port + "/", "https://example.com/article",
                                             "https://example.com/other-tab", "https://example.com/popup",
                                             "mailto:reader@example.com"};
  EXPECT_TRUE(pump_until([&] { return opened().size() >= expected.size(); }));
  pump_until([] { return false; }, 300ms);  // anything late would show now
  auto got = opened();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(webkit_web_view_get_uri(view()), page);
  EXPECT_EQ(windows(), 1u);
}

TEST_F(Window, FocusChangesReachThePoller) {
  support::ScriptedServer site;
  site.on("/feed", support::Reply::ok("<rss version=\"2.0\"><channel><title>t</title></channel></rss>",
                                      "application/rss+xml"));
  add_feed("Later", std::nullopt, core::Instant::now().secs + 3600);
  store_test::must(db.insert_feed(model::NewFeed{{}, store_test::address(site.url("/feed")), "Watched", std::nullopt},
                      store_test::at(core::Instant::now().secs + 3600)));
  open();
  wait_for_page();

  send_focus(gtk_window(), false);
  ASSERT_EQ(post(shell->address(), "/api/refresh", "{}"), 202);
  pump_until([] { return false; }, 800ms);
  EXPECT_TRUE(site.requests("/feed").empty());  // paused while the window is in the background

  send_focus(gtk_window(), true);
  EXPECT_TRUE(pump_until([&] { return !site.requests("/feed").empty(); }, 5s));
}

TEST_F(Window, ClosingTheWindowShutsTheServerDown) {
  open();
  wait_for_page();
  EXPECT_FALSE(poller::try_lock_polling(db.path()));  // this process polls
  const url::Url address = shell->address();

  gtk_window_close(gtk_window());
  app->run();  // until the window is gone
  shell->exit();
  EXPECT_TRUE(poller::try_lock_polling(db.path()));
  EXPECT_EQ(post(address, "/api/refresh", "{}"), 0);
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Window, AnInstalledUpdateIsOfferedAndRestartFollowsTheReadersWord) {
  support::ScriptedServer service;
  SigningKey key;
  const std::string archive = ustar({{"larkspindle-desktop", "new desktop"}, {"larkspindle-cli", "new cli"}});
  service.on("/latest.json", support::Reply::ok(manifest("0.1.59", service.url("/release.tar"), key.sign("0.1.59", archive))));
  service.on("/release.tar", support::Reply::ok(archive));
  std::ofstream(dir.path() / "larkspindle-desktop") << "old desktop";
  std::ofstream(dir.path() / "larkspindle-cli") << "old cli";
  options.config.updater.endpoint = service.url("/latest.json");
  options.config.updater.pubkey = key.public_key();
  open();
  wait_for_page();

  auto offered = [&] {
    return page_eval(view(), "return document.body.innerText.includes('larkspindle 0.1.59 is ready');") == "true";
  };
  EXPECT_TRUE(pump_until(offered));
  EXPECT_EQ(read(dir.path() / "larkspindle-desktop"), "new desktop");
  EXPECT_EQ(read(dir.path() / "larkspindle-cli"), "new cli");
  EXPECT_EQ(service.requests("/latest.json").size(), 1u);

  webkit_web_view_reload(view());  // a page loaded later still hears of it
  wait_for_page();
  EXPECT_TRUE(pump_until(offered));

  page_eval(view(), "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Restart').click();");
  EXPECT_TRUE(pump_until([&] { return app->restart_requested(); }));
  app->run();
}

TEST_F(Window, TheBridgeCarriesEventsAndRefusesWhatItDoesNotOffer) {
  open();
  wait_for_page();
  page_eval(view(), "window.__got = []; window.__LARKSPINDLE_BRIDGE__.listen('update-ready', (p) => window.__got.push(p));");
  shell->window().evaluate(bridge::dispatch_script("update-ready", update::update_ready("2.0.1")));
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return window.__got;") == R"([{"version":"2.0.1"}])"; }));

  auto refused = page_eval(view(),
                           "try { await window.webkit.messageHandlers.larkspindle.postMessage({cmd: 'install'}); "
                           "return 'answered'; } catch (e) { return String(e.message ?? e); }");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("the desktop shell offers no command"), std::string::npos) << *refused;
  EXPECT_EQ(page_eval(view(), "return await window.__LARKSPINDLE_BRIDGE__.getVersion();"), R"("0.1.58")");

  page_eval(view(), "window.__LARKSPINDLE_BRIDGE__.emit('restart-to-update');");
  EXPECT_TRUE(pump_until([&] { return app->restart_requested(); }));
  app->run();  // the loop ends so that the program can start again
}

GtkWidget* find_menu_item(GtkWidget* w, const std::string& text) {
  if (GTK_IS_MENU_ITEM(w)) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (label && text == label) return w;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
      if (GtkWidget* found = find_menu_item(sub, text)) return found;
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_menu_item(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

GtkMessageDialog* dialog_shown() {
  GList* all = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* w = all; w && !found; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_MESSAGE_DIALOG(w->data);
  g_list_free(all);
  return found;
}

TEST_F(Window, TheMenuItemReportsTheInstallationInADialog) {
  open();
  GtkWidget* item = find_menu_item(GTK_WIDGET(gtk_window()), "Install Command Line Tool\u2026");
  ASSERT_NE(item, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(item));  // no larkspindle-cli beside this executable
  ASSERT_TRUE(pump_until([] { return dialog_shown() != nullptr; }));
  GtkMessageDialog* dialog = dialog_shown();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Command line tool");
  GtkMessageType type{};
  gchar* text = nullptr;
  g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  EXPECT_STREQ(text, "Only the installed app comes with the command line tool.");
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(pump_until([] { return dialog_shown() == nullptr; }));
}

TEST_F(Window, AStartFailureEndsWith101WithoutAWindow) {
  std::ofstream(dir.path() / "a-file") << "x";
  const std::string unopenable = (dir.path() / "a-file" / "library.db").string();

  options.env = [unopenable](std::string_view name) -> std::optional<std::string> {
    if (name == "LARKSPINDLE_DB") return unopenable;
    return std::nullopt;
  };
  auto failed = desktop::Shell::setup(*app, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
  EXPECT_EQ(windows(), 0u);

  ::setenv("LARKSPINDLE_DB", unopenable.c_str(), 1);
  auto ran = process::run(LARKSPINDLE_DESKTOP_BINARY, {});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 101);
  EXPECT_NE(ran->err.find("setup failed: Not a directory"), std::string::npos) << ran->err;
}

}  // namespace
}  // namespace desktop_test
