#pragma once
// The desktop shell running in this process on a library of the test's own, with a stand-in
// for the system opener; and ways to drive its window as a reader would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk.h"
#include "shell.h"
#include "store/library.h"

namespace desktop_test {

using namespace std::chrono_literals;

// Runs the UI thread's events until `done` holds; false after `within`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = 10s);

// The result of a script in the page, as JSON (an async function body; `await` allowed);
// nothing when it failed.
std::optional<std::string> page_eval(WebKitWebView* view, const std::string& body);

class Window : public store_test::Library {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the shell on this test's library.
  void open();
  // Waits until the page has drawn the reading application.
  void wait_for_page();
  std::vector<std::string> opened() const;  // addresses the opener was handed, in order

  WebKitWebView* view() { return platform::gtk::native_view(shell->window()); }
  GtkWindow* gtk_window() { return platform::gtk::native_window(shell->window()); }

  desktop::Options options;
  std::unique_ptr<platform::App> app;
  std::unique_ptr<desktop::Shell> shell;
  std::filesystem::path opener_log;
};

}  // namespace desktop_test
