/*
 * Runs the desktop shell's real window inside the test process through GTK and WebKit, and checks
 * what a reader would meet: the page served from the loopback server, links handed to the opener,
 * focus pausing the poller, an installed update being offered, the page bridge, the menu's dialog,
 * OPML export through a file chooser and the window's icon. The helpers at the top post to the
 * server with curl, forge focus events, snapshot the view, count toplevels and add links to the
 * page through page_eval. Each test calls open(), and usually wait_for_page(), before it reaches
 * view() or gtk_window(), because both read the shell's window. The dialog helpers search the
 * toolkit's toplevels rather than keeping references, so they find whatever window the shell has
 * made.
 */
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "bridge.h"
#include "poller/loop.h"
#include "process.h"
#include "release_fixture.h"
#include "support/scripted_server.h"
#include "update.h"
#include "window_fixture.h"
#include "window_icon.h"

namespace desktop_test {
namespace {

// A POST without a body of note to the in-process server; its status, or 0 when nothing answered.
long post(const url::Url& base, const std::string& path, const std::string& json) {
  // The unique_ptr runs curl_easy_cleanup on the single return, and the header list is freed by
  // hand once the transfer is over.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  std::string address = base.origin() + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 5L);
  // The body is thrown away by reporting every byte as taken; returning less than s * n would make
  // curl end the transfer with a write error. The unary + turns the capture-free lambda into the
  // plain function pointer that the variadic curl_easy_setopt expects.
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  // status stays 0 when the transfer fails, as on a refused connection or after the 5 second
  // timeout; the shutdown test relies on this to see that the server is gone.
  if (curl_easy_perform(c.get()) == CURLE_OK) curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return status;
}

// Builds a focus-change event by hand and delivers it to the window, as if the window manager had
// moved focus into the window or out of it.
void send_focus(GtkWindow* w, bool in) {
  GdkEvent* ev = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free releases the event's window, so a reference is taken here to balance it.
  ev->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  ev->focus_change.send_event = TRUE;
  ev->focus_change.in = in;
  gtk_widget_send_focus_change(GTK_WIDGET(w), ev);
  gdk_event_free(ev);
}

// The snapshot finishes asynchronously on the main loop, so this pumps until the callback sets
// done. The result is false when no surface came back, when the PNG could not be written, or when
// pumping gave up.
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
          // saved becomes true only when Cairo reports a successful write; a null surface leaves
          // it false.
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
  // The list is new and must be freed, but the windows in it are not referenced, so only the list
  // is released.
  GList* all = gtk_window_list_toplevels();
  unsigned n = 0;
  // Only GTK_WINDOW_TOPLEVEL windows are counted, which leaves out pop-ups such as menus; the bool
  // adds 0 or 1.
  for (GList* w = all; w; w = w->next) n += gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL;
  g_list_free(all);
  return n;
}

// Encodes the text as a JSON string literal, so a value holding quotes or backslashes stays one
// literal inside the script.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Adds a link to the page and clicks it, as a reader would in an article.
void click(WebKitWebView* view, const std::string& href, const std::string& target = "") {
  // The anchor is removed again after the click, so the page's text is left as it was.
  page_eval(view, "const a = document.createElement('a'); a.href = " + quoted(href) + "; a.target = " +
                      quoted(target) + "; a.textContent = 'x'; document.body.append(a); a.click(); a.remove();");
}

TEST_F(Window, OpensOnTheLibraryAndShowsThePage) {
  add_feed("Morning Notes", std::nullopt, core::Instant::now().secs + 3600);  // not fetched while the test runs
  open();
  wait_for_page();
  // The view must be showing exactly the shell's own address, with no redirect.
  EXPECT_EQ(webkit_web_view_get_uri(view()), shell->address().href());
  EXPECT_TRUE(shell->address().href().starts_with("http://127.0.0.1:"));
  EXPECT_STREQ(gtk_window_get_title(gtk_window()), "larkspindle");
  int w = 0, h = 0;
  gtk_window_get_size(gtk_window(), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 820);
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return document.body.innerText.includes('Morning Notes');") == "true"; }));

  // The bridge object is in place before the page asks for it, and getVersion resolves to a JSON
  // string.
  EXPECT_EQ(page_eval(view(), "return typeof window.__LARKSPINDLE_BRIDGE__;"), R"("object")");
  EXPECT_EQ(page_eval(view(), "return await window.__LARKSPINDLE_BRIDGE__.getVersion();"), R"("0.1.58")");
  // The settings view shows the version it got through the bridge.
  page_eval(view(), "history.pushState({}, '', '/settings'); dispatchEvent(new PopStateEvent('popstate'));");
  // pushState does not fire popstate on its own, so the script dispatches one to make the page's
  // router draw the settings view.
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return document.body.innerText.includes('larkspindle 0.1.58');") == "true"; }));
  page_eval(view(), "history.back();");
  // history.back fires popstate by itself; the pathname comes back JSON-quoted.
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return location.pathname;") == R"("/")"; }));
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return document.body.innerText.includes('Morning Notes');") == "true"; }));
  EXPECT_TRUE(save_screenshot(view(), std::string(LARKSPINDLE_DESKTOP_ARTIFACTS) + "/desktop-window.png"));

  // The resize is requested, not applied at once; the 300 ms pump with a condition that never
  // holds gives it time to take effect.
  gtk_window_resize(gtk_window(), 300, 200);  // no smaller than its minimum
  pump_until([] { return false; }, 300ms);
  gtk_window_get_size(gtk_window(), &w, &h);
  // 800 × 480 is the smallest size the window accepts.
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
  // A relative link with a _blank target resolves to the application's own origin; it is neither
  // opened nor loaded into this window.
  click(view(), "/settings", "_blank");  // a new window on the application: nothing
  // The javascript:, file: and data: links below reach neither the opener nor the view, because
  // the expected list and the address check leave them out.
  click(view(), "javascript:void(0)");
  click(view(), "file:///etc/passwd");
  click(view(), "data:text/html,hello");

  // Sorted: each address goes to its own opener, whichever finishes first.
  const std::vector<std::string> expected = {"http://localhost:" + port + "/", "https://example.com/article",
                                             "https://example.com/other-tab", "https://example.com/popup",
                                             "mailto:reader@example.com"};
  // Waits for at least five entries, then waits 300 ms more so that a sixth arriving late would
  // break the equality check.
  EXPECT_TRUE(pump_until([&] { return opened().size() >= expected.size(); }));
  pump_until([] { return false; }, 300ms);  // anything late would show now
  auto got = opened();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(webkit_web_view_get_uri(view()), page);
  // No new toplevel came from the _blank links or from window.open.
  EXPECT_EQ(windows(), 1u);
}

TEST_F(Window, FocusChangesReachThePoller) {
  support::ScriptedServer site;
  site.on("/feed", support::Reply::ok("<rss version=\"2.0\"><channel><title>t</title></channel></rss>",
                                      "application/rss+xml"));
  add_feed("Later", std::nullopt, core::Instant::now().secs + 3600);
  // Both feeds are due an hour from now, so only the refresh request below can make the poller
  // fetch the watched one.
  store_test::must(db.insert_feed(model::NewFeed{{}, store_test::address(site.url("/feed")), "Watched", std::nullopt},
                      store_test::at(core::Instant::now().secs + 3600)));
  open();
  wait_for_page();

  send_focus(gtk_window(), false);
  // The refresh is accepted with a 202 even while the window is unfocused; the fetch itself is
  // held back.
  ASSERT_EQ(post(shell->address(), "/api/refresh", "{}"), 202);
  pump_until([] { return false; }, 800ms);
  EXPECT_TRUE(site.requests("/feed").empty());  // paused while the window is in the background

  send_focus(gtk_window(), true);
  // Giving focus back lets the held refresh reach the site within 5 seconds.
  EXPECT_TRUE(pump_until([&] { return !site.requests("/feed").empty(); }, 5s));
}

TEST_F(Window, ClosingTheWindowShutsTheServerDown) {
  open();
  wait_for_page();
  // false means the polling lock is already taken, here by this process's own shell.
  EXPECT_FALSE(poller::try_lock_polling(db.path()));  // this process polls
  const url::Url address = shell->address();

  gtk_window_close(gtk_window());
  // run returns once closing the window has ended the main loop; shell->exit then stops the server
  // and releases the lock.
  app->run();  // until the window is gone
  shell->exit();
  EXPECT_TRUE(poller::try_lock_polling(db.path()));
  // 0 means nothing answered, so the server has stopped listening.
  EXPECT_EQ(post(address, "/api/refresh", "{}"), 0);
}

// A file that cannot be opened reads as an empty string, because the stream's iterator starts at
// the end.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the permission bits are kept, so the result can be compared directly with octal literals
// such as 0750u.
unsigned mode_of(const std::filesystem::path& p) { return static_cast<unsigned>(std::filesystem::status(p).permissions()); }

TEST_F(Window, AnInstalledUpdateIsOfferedAndRestartFollowsTheReadersWord) {
  support::ScriptedServer service;
  SigningKey key;
  const std::string archive = ustar({{"larkspindle-desktop", "new desktop"}, {"larkspindle-cli", "new cli"}});
  // The manifest carries a signature over the version and the archive bytes, made with the key
  // whose public half is given to the updater below.
  service.on("/latest.json", support::Reply::ok(manifest("0.1.59", service.url("/release.tar"), key.sign("0.1.59", archive))));
  service.on("/release.tar", support::Reply::ok(archive));
  // The updater is expected to replace these two files in place with the archive's contents.
  std::ofstream(dir.path() / "larkspindle-desktop") << "old desktop";
  std::ofstream(dir.path() / "larkspindle-cli") << "old cli";
  for (const char* program : {"larkspindle-desktop", "larkspindle-cli"})
    std::filesystem::permissions(dir.path() / program, std::filesystem::perms(0750));  // for the group alone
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
  // The replaced programs keep the mode they had before, rather than a default one.
  EXPECT_EQ(mode_of(dir.path() / "larkspindle-desktop"), 0750u);
  EXPECT_EQ(mode_of(dir.path() / "larkspindle-cli"), 0750u);
  // A single manifest request, even across the reload below.
  EXPECT_EQ(service.requests("/latest.json").size(), 1u);

  webkit_web_view_reload(view());  // a page loaded later still hears of it
  wait_for_page();
  EXPECT_TRUE(pump_until(offered));

  // Pressing Restart in the page sets restart_requested, after which run returns as the loop ends.
  page_eval(view(), "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Restart').click();");
  EXPECT_TRUE(pump_until([&] { return app->restart_requested(); }));
  app->run();
}

TEST_F(Window, TheBridgeCarriesEventsAndRefusesWhatItDoesNotOffer) {
  open();
  wait_for_page();
  page_eval(view(), "window.__got = []; window.__LARKSPINDLE_BRIDGE__.listen('update-ready', (p) => window.__got.push(p));");
  // Fires the update-ready event from the shell's side with a {"version": ...} payload, which must
  // reach the listener registered in the page.
  shell->window().evaluate(bridge::dispatch_script("update-ready", update::update_ready("2.0.1")));
  EXPECT_TRUE(pump_until([&] { return page_eval(view(), "return window.__got;") == R"([{"version":"2.0.1"}])"; }));

  // Posting straight to the raw message handler with a command the shell does not offer rejects
  // the promise, and the caught message is returned as text.
  auto refused = page_eval(view(),
                           "try { await window.webkit.messageHandlers.larkspindle.postMessage({cmd: 'install'}); "
                           "return 'answered'; } catch (e) { return String(e.message ?? e); }");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("the desktop shell offers no command"), std::string::npos) << *refused;
  // The bridge still answers after a refused command.
  EXPECT_EQ(page_eval(view(), "return await window.__LARKSPINDLE_BRIDGE__.getVersion();"), R"("0.1.58")");

  // Emitting restart-to-update from the page asks for a restart just as the Restart button does.
  page_eval(view(), "window.__LARKSPINDLE_BRIDGE__.emit('restart-to-update');");
  EXPECT_TRUE(pump_until([&] { return app->restart_requested(); }));
  app->run();  // the loop ends so that the program can start again
}

// Depth-first search for a menu item whose label matches exactly, the trailing ellipsis character
// included. Submenus are reached through gtk_menu_item_get_submenu, and other widgets through
// their container children.
GtkWidget* find_menu_item(GtkWidget* w, const std::string& text) {
  if (GTK_IS_MENU_ITEM(w)) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (label && text == label) return w;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
      if (GtkWidget* found = find_menu_item(sub, text)) return found;
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  // The list of children must be freed; the widgets in it are not owned.
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  // Stops at the first match.
  for (GList* c = children; c && !found; c = c->next) found = find_menu_item(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

// The first visible message dialog among the toplevels, or null; a dialog that is only hidden
// counts as gone.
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
  // g_object_get hands back a copy of the text, which is freed below with g_free.
  g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  EXPECT_STREQ(text, "Only the installed app comes with the command line tool.");
  g_free(text);
  // Answering the dialog closes it; the wait confirms that it is gone.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(pump_until([] { return dialog_shown() == nullptr; }));
}

TEST_F(Window, AStartFailureEndsWith101WithoutAWindow) {
  std::ofstream(dir.path() / "a-file") << "x";
  // A path below a regular file, so opening the library there fails with "Not a directory".
  const std::string unopenable = (dir.path() / "a-file" / "library.db").string();

  // options.env replaces the environment only for the in-process setup; the child program below
  // reads the real environment set with setenv.
  options.env = [unopenable](std::string_view name) -> std::optional<std::string> {
    if (name == "LARKSPINDLE_DB") return unopenable;
    return std::nullopt;
  };
  auto failed = desktop::Shell::setup(*app, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
  // The failed setup leaves no window behind.
  EXPECT_EQ(windows(), 0u);

  ::setenv("LARKSPINDLE_DB", unopenable.c_str(), 1);
  // The built desktop program, given the same path, must exit with status 101 and name the failure
  // on stderr.
  auto ran = process::run(LARKSPINDLE_DESKTOP_BINARY, {});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 101);
  EXPECT_NE(ran->err.find("setup failed: Not a directory"), std::string::npos) << ran->err;
}


// The save dialog on screen, if any.
GtkFileChooser* save_dialog_shown() {
  // The same search as dialog_shown, this time for a visible file chooser dialog.
  GList* all = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* w = all; w && !found; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  g_list_free(all);
  return found;
}

// Saves in the dialog, as its Save button does, and answers the dialog's question whether to
// replace the file with `answer`; false when it asked none.
bool save_and_answer(GtkFileChooser* chooser, gint answer) {
  // asked lives on this stack frame and is handed to the timeout by its address.
  struct Asked {
    GtkWindow* chooser;
    gint answer;
    bool seen = false;
  } asked{GTK_WINDOW(chooser), answer};
  // The question comes in a loop of its own inside the dialog, in a dialog of the dialog's.
  guint poll = g_timeout_add(
      20,
      +[](gpointer p) -> gboolean {
        // Every 20 ms, looks for a visible message dialog that is transient for this chooser,
        // which is the question about replacing the file; it answers that dialog and then removes
        // its own timeout.
        auto* a = static_cast<Asked*>(p);
        GtkMessageDialog* question = dialog_shown();
        if (!question || gtk_window_get_transient_for(GTK_WINDOW(question)) != a->chooser) return G_SOURCE_CONTINUE;
        a->seen = true;
        gtk_dialog_response(GTK_DIALOG(question), a->answer);
        return G_SOURCE_REMOVE;
      },
      &asked);
  // Accepting can open the question inside a nested loop of the dialog's own, so the answer has to
  // come from the timeout rather than from code placed after this call.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // When no question came within 3 seconds, the timeout is removed here; when one came, the
  // callback has already removed itself.
  if (!pump_until([&] { return asked.seen; }, 3s)) g_source_remove(poll);
  // Gives the save, or the dialog's closing, time to settle.
  pump_until([] { return false; }, 200ms);
  return asked.seen;
}

// Clicks a link that downloads, as the page's "Export OPML file" does.
void click_download(WebKitWebView* view, const std::string& href, const std::string& name) {
  // The download attribute turns the click into a download carrying the suggested name, instead of
  // a navigation.
  page_eval(view, "const a = document.createElement('a'); a.href = " + quoted(href) + "; a.download = " + quoted(name) +
                      "; document.body.append(a); a.click(); a.remove();");
}

// Sorted names make the comparison independent of directory order, and they show that no other
// file was left beside the export.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The chooser returns a newly allocated name or null; null becomes an empty string.
std::string current_name(GtkFileChooser* chooser) {
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

TEST_F(Window, AnExportAsksWhereAndReplacesAFileOnlyOnceTheReaderConfirms) {
  add_feed("Morning Notes", std::nullopt, core::Instant::now().secs + 3600);
  const auto saved = dir.path() / "exports" / "larkspindle.opml";
  std::filesystem::create_directory(saved.parent_path());
  std::ofstream(saved) << "my hand-edited export";
  std::filesystem::permissions(saved, std::filesystem::perms(0640));  // kept from the group's other users
  open();
  wait_for_page();

  click_download(view(), "/api/opml", "larkspindle.opml");
  ASSERT_TRUE(pump_until([] { return save_dialog_shown() != nullptr; }));
  GtkFileChooser* chooser = save_dialog_shown();
  EXPECT_EQ(current_name(chooser), "larkspindle.opml");
  // Points the chooser at the folder where the old file is; the 200 ms pump lets the folder load.
  gtk_file_chooser_set_current_folder(chooser, saved.parent_path().c_str());
  pump_until([] { return false; }, 200ms);

  // Declined: the dialog stays and the file is as it was.
  EXPECT_TRUE(save_and_answer(chooser, GTK_RESPONSE_CANCEL));
  EXPECT_EQ(save_dialog_shown(), chooser);
  EXPECT_EQ(read(saved), "my hand-edited export");

  // Confirming replaces the content while keeping the old 0640 mode, and leaves no other file in
  // the folder.
  EXPECT_TRUE(save_and_answer(chooser, GTK_RESPONSE_ACCEPT));
  EXPECT_TRUE(pump_until([&] { return read(saved).find("Morning Notes") != std::string::npos; }));
  EXPECT_TRUE(read(saved).starts_with("<?xml")) << read(saved);
  EXPECT_EQ(mode_of(saved), 0640u);
  EXPECT_EQ(listing(saved.parent_path()), std::vector<std::string>{"larkspindle.opml"});

  // Cancelled: nothing is written.
  std::ofstream(saved) << "edited again";
  // This time the chooser itself is cancelled, so nothing is written and no error dialog follows.
  click_download(view(), "/api/opml", "larkspindle.opml");
  ASSERT_TRUE(pump_until([] { return save_dialog_shown() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(save_dialog_shown()), GTK_RESPONSE_CANCEL);
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(save_dialog_shown(), nullptr);
  EXPECT_EQ(read(saved), "edited again");
  EXPECT_EQ(listing(saved.parent_path()), std::vector<std::string>{"larkspindle.opml"});
  EXPECT_EQ(dialog_shown(), nullptr);
}

TEST_F(Window, AnExportOntoALinkReplacesTheFileItLeadsToAndKeepsTheLink) {
  add_feed("Morning Notes", std::nullopt, core::Instant::now().secs + 3600);
  const auto exports = dir.path() / "exports", kept = dir.path() / "kept";
  const auto link = exports / "larkspindle.opml", file = kept / "feeds.opml";
  std::filesystem::create_directory(exports);
  std::filesystem::create_directory(kept);
  std::ofstream(file) << "my hand-edited export";
  std::filesystem::permissions(file, std::filesystem::perms(0600));
  // A relative link, so it resolves from the exports folder into kept.
  std::filesystem::create_symlink("../kept/feeds.opml", link);
  open();
  wait_for_page();

  // Whether the dialog asked before replacing.
  auto save_into_exports = [&] {
    click_download(view(), "/api/opml", "larkspindle.opml");
    EXPECT_TRUE(pump_until([] { return save_dialog_shown() != nullptr; }));
    if (!save_dialog_shown()) return false;
    gtk_file_chooser_set_current_folder(save_dialog_shown(), exports.c_str());
    pump_until([] { return false; }, 200ms);
    // The target exists the first time, so the question is expected; the next call runs with no
    // target.
    bool asked = save_and_answer(save_dialog_shown(), GTK_RESPONSE_ACCEPT);
    EXPECT_TRUE(pump_until([&] { return read(file).find("Morning Notes") != std::string::npos; }));
    // The link is still a link to the same place, not a regular file put in its place.
    EXPECT_EQ(std::filesystem::read_symlink(link), "../kept/feeds.opml");
    EXPECT_EQ(listing(exports), std::vector<std::string>{"larkspindle.opml"});
    EXPECT_EQ(listing(kept), std::vector<std::string>{"feeds.opml"});
    return asked;
  };
  EXPECT_TRUE(save_into_exports());
  EXPECT_TRUE(read(file).starts_with("<?xml")) << read(file);
  // The file the link leads to keeps its 0600 mode.
  EXPECT_EQ(mode_of(file), 0600u);

  // A link to nothing yet: the file it names is made.
  std::filesystem::remove(file);
  // With the target removed the link leads nowhere, and saving through it creates the file.
  save_into_exports();
  EXPECT_EQ(dialog_shown(), nullptr);
}

TEST_F(Window, DownloadsFromOtherSitesAreRefusedAndAFailedSaveSaysSo) {
  support::ScriptedServer site;
  site.on("/file.bin", support::Reply::ok("not for this window", "application/octet-stream")
                           .header("Content-Disposition", "attachment; filename=\"file.bin\""));
  open();
  wait_for_page();

  // As the context menu's "Download Linked File" starts one: refused like a navigation.
  webkit_web_view_download_uri(view(), site.url("/file.bin").c_str());
  EXPECT_TRUE(pump_until([&] { return !opened().empty(); }));
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(opened(), std::vector<std::string>{site.url("/file.bin")});
  EXPECT_EQ(save_dialog_shown(), nullptr);

  // A folder where no file can be made.
  click_download(view(), "/api/opml", "larkspindle.opml");
  ASSERT_TRUE(pump_until([] { return save_dialog_shown() != nullptr; }));
  GtkFileChooser* chooser = save_dialog_shown();
  // /proc is a folder in which no file can be created.
  gtk_file_chooser_set_current_folder(chooser, "/proc");
  pump_until([] { return false; }, 200ms);
  // No file exists there to replace, so no question is asked and the result is false.
  EXPECT_FALSE(save_and_answer(chooser, GTK_RESPONSE_ACCEPT));  // nothing to replace: no question
  // The failed save closes the chooser and reports itself in a message dialog whose text is
  // checked below.
  ASSERT_TRUE(pump_until([] { return dialog_shown() != nullptr; }));
  gchar* text = nullptr;
  g_object_get(dialog_shown(), "text", &text, nullptr);
  EXPECT_TRUE(std::string(text).starts_with("Couldn't save larkspindle.opml. ")) << text;
  g_free(text);
  EXPECT_EQ(save_dialog_shown(), nullptr);
}

TEST_F(Window, ARestartTakesNoDescriptorAndLeavesNoChildBehind) {
  // A program that runs the shell, restarts into itself as the desktop program does and then
  // reports what it inherited.
  ::setenv("LARKSPINDLE_DB", db.path().c_str(), 1);
  const auto report = dir.path() / "restart.report";
  auto ran = process::run(LARKSPINDLE_RESTART_PROBE, {report.string()});
  ::unsetenv("LARKSPINDLE_DB");
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->status, 0) << ran->err;
  std::vector<std::string> inherited;
  std::ifstream in(report);
  // Descriptors 0 to 2 are expected; any other "fd N" line names a descriptor that was inherited
  // across the restart.
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("fd 0 ") && !line.starts_with("fd 1 ") && !line.starts_with("fd 2 ")) inherited.push_back(line);
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

TEST_F(Window, TheWindowShowsTheApplicationsIcon) {
  open();
  // The window must be realized to have a GdkWindow that carries properties.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_realized(GTK_WIDGET(gtk_window())); }));
  const auto& icon = desktop::kWindowIcon;

  // What the window manager is given: width, height, then ARGB pixels.
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Reads the whole _NET_WM_ICON property. Xlib returns format-32 items as C longs, so length in
  // bytes is divided by sizeof(unsigned long).
  ASSERT_TRUE(gdk_property_get(gtk_widget_get_window(GTK_WIDGET(gtk_window())), gdk_atom_intern_static_string("_NET_WM_ICON"),
                               gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type, &format, &length, &data));
  std::vector<unsigned long> cardinals(reinterpret_cast<unsigned long*>(data),
                                       reinterpret_cast<unsigned long*>(data) + length / sizeof(unsigned long));
  g_free(data);
  // Exactly one image: a width and a height followed by 32 × 32 pixels.
  ASSERT_EQ(cardinals.size(), 2u + 32 * 32);
  EXPECT_EQ(cardinals[0], 32u);
  EXPECT_EQ(cardinals[1], 32u);
  int differ = 0, opaque = 0;
  for (std::size_t i = 0; i < 32 * 32; ++i) {
    const unsigned char* p = icon.data() + 4 * i;
    // kWindowIcon stores RGBA bytes in row order; they are repacked as ARGB, for example R 0x10, G
    // 0x20, B 0x30, A 0xff giving 0xff102030.
    unsigned long argb = (0ul + p[3]) << 24 | (0ul + p[0]) << 16 | (0ul + p[1]) << 8 | p[2];
    differ += (cardinals[2 + i] & 0xffffffffu) != argb;  // Xlib hands items as sign-extended longs
    opaque += p[3] == 255;
  }
  EXPECT_EQ(differ, 0);
  // More than 500 of the 1024 pixels are fully opaque.
  EXPECT_GT(opaque, 500);  // a picture, not a blank
  // The first pixel's alpha byte is zero.
  EXPECT_EQ(icon[3], 0);   // on a transparent background

  // The packaged 32 × 32 image is the same picture.
  GdkPixbuf* packaged = gdk_pixbuf_new_from_file(LARKSPINDLE_SOURCE_DIR "/desktop/icons/32x32.png", nullptr);
  ASSERT_NE(packaged, nullptr);
  // A rowstride of 128 is 32 pixels of 4 bytes with no padding, so the memcmp below compares the
  // whole image byte for byte.
  ASSERT_EQ(gdk_pixbuf_get_rowstride(packaged), 128);
  EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(packaged), icon.data(), icon.size()), 0);
  g_object_unref(packaged);
}

}  // namespace
}  // namespace desktop_test
