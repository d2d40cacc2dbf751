/*
 * Helpers for tests that drive a real window. pump_until runs the GLib main context until a
 * condition holds or time runs out. page_eval runs a JavaScript function body in the web view and
 * pumps until its callback has stored the result as JSON. The Window fixture builds the
 * application, or skips when there is no display. It installs a fake opener script that logs each
 * address it is given, points the updater at a local port and shows the shell only the library
 * path in its environment. open then sets up the shell, wait_for_page waits for the page to mount,
 * and opened reads the opener's log.
 */
#include "window_fixture.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace desktop_test {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    // The condition is checked before the deadline, so a condition already met returns true even
    // when time is up.
    if (std::chrono::steady_clock::now() > end) return false;
    // Sleeps only when no event was pending, so waiting does not spin the processor.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<std::string> page_eval(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* o = static_cast<Outcome*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          gchar* json = jsc_value_to_json(v, 0);
          // A value with no JSON form is reported as "undefined"; a JavaScript error leaves the
          // result empty.
          o->json = json ? json : "undefined";
          g_free(json);
          g_object_unref(v);
        } else {
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; });
  return out.json;
}

void Window::SetUp() {
  Library::SetUp();
  auto built = platform::App::build();
  // Skipping inside SetUp ends it here, so no fixture state is set without an application.
  if (!built) GTEST_SKIP() << "no display: " << built.error();
  app = std::move(*built);

  opener_log = dir.path() / "opened.log";
  std::filesystem::path opener = dir.path() / "fake-opener";
  // The script appends its first argument as one line, which opened reads back.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opener_log.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

  auto config = desktop::AppConfig::built_in();
  ASSERT_TRUE(config) << config.error();
  options.config = *config;
  options.config.updater.endpoint = "http://127.0.0.1:9/updates/latest.json";  // nothing listens
  std::string library = db.path();
  // Only LARKSPINDLE_DB is answered, so the real environment cannot change the shell under test.
  options.env = [library](std::string_view name) -> std::optional<std::string> {
    if (name == "LARKSPINDLE_DB") return library;
    return std::nullopt;
  };
  options.opener = opener.string();
  options.executable = [exe = (dir.path() / "larkspindle-desktop").string()]() -> core::Result<std::string, std::string> {
    return exe;
  };
}

void Window::TearDown() {
  // The shell is exited and released before the application it was set up on.
  if (shell) shell->exit();
  shell.reset();
  app.reset();
}

void Window::open() {
  auto s = desktop::Shell::setup(*app, options);
  ASSERT_TRUE(s) << s.error();
  shell = std::move(*s);
}

void Window::wait_for_page() {
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view()); }));
  // The reading application has mounted once its sidebar is in the document.
  bool drawn = pump_until(
      [&] {
        auto r = page_eval(view(), "return document.querySelector('#root')?.childElementCount > 0;");
        // Compared as JSON text; an empty result or "false" keeps pumping until the 15 seconds are
        // used up.
        return r == "true";
      },
      15s);
  ASSERT_TRUE(drawn);
}

std::vector<std::string> Window::opened() const {
  std::ifstream in(opener_log);
  std::vector<std::string> out;
  // One address per line; a missing log gives an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace desktop_test
