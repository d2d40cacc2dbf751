#pragma once
// What the shell needs of the operating system's windowing toolkit: the event loop, the
// application menu, one window with a web view and its page bridge, message dialogs and
// restarting. One back end per platform implements it (gtk.cpp on Linux); the rest of the
// shell never includes a toolkit header.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace platform {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // "CmdOrCtrl+Q" and the like; empty: none
};
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};
using MenuEntry = std::variant<Submenu, MenuItem>;
using Menu = std::vector<MenuEntry>;

// Items of the default menu that the back end carries out itself.
inline constexpr std::string_view kCloseWindowItem = "close-window";
inline constexpr std::string_view kQuitItem = "quit";

// The platform's default application menu; its first entry is the application's submenu.
Menu default_menu();

enum class DialogKind { Info, Error };

// The answer to a message from the page's bridge: a JSON value, or a refusal with its text.
struct BridgeReply {
  bool ok = true;
  std::string text;  // JSON when ok, else the refusal's message
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // smallest inner size
  std::string bridge_script;          // runs in the top document of every page, before its own scripts
};

struct WindowHandlers {
  // A navigation the web view is about to make: true lets it proceed.
  std::function<bool(const std::string& url)> navigation;
  // A page's request for a new window; never granted.
  std::function<void(const std::string& url)> new_window;
  // A download the web view is about to start (its address, and the answer's after redirects):
  // true lets the reader save it. Without one, nothing is downloaded.
  std::function<bool(const std::string& url)> download;
  std::function<void(bool focused)> focus;
  // A message from the bridge (JSON text) and the address of the page that sent it.
  std::function<BridgeReply(const std::string& page_url, const std::string& message)> message;
};

class Window {
 public:
  virtual ~Window() = default;
  // Runs a script in the page without waiting for it; failures are dropped. UI thread only.
  virtual void evaluate(const std::string& script) = 0;
};

class App {
 public:
  // Connects to the display; the error says why that is not possible.
  static core::Result<std::unique_ptr<App>, std::string> build();
  virtual ~App() = default;

  // Installs the menu; `on_event` receives the identifier of every item chosen that the back
  // end does not carry out itself.
  virtual void set_menu(const Menu& menu, std::function<void(const std::string& id)> on_event) = 0;
  // The icon of every window from now on: `rgba` is width × height pixels, 8 bits a channel,
  // rows from top to bottom, used in place (so it must outlive the application).
  virtual void set_default_icon(const unsigned char* rgba, int width, int height) = 0;
  virtual core::Result<Window*, std::string> create_window(const WindowOptions& options, WindowHandlers handlers) = 0;
  // Destroys the window at once, with its handlers and what they hold.
  virtual void destroy_window() = 0;
  // The event loop; returns when the last window is gone or `quit` was called.
  virtual void run() = 0;
  virtual void quit() = 0;
  // Runs `fn` on the UI thread; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Shows a dialog with one button and waits until it is dismissed. Not on the UI thread.
  virtual void show_dialog(const std::string& title, const std::string& message, DialogKind kind) = 0;

  // Ends the event loop; the process then starts itself again (see `restart_process`).
  void request_restart() {
    restart_ = true;
    quit();
  }
  bool restart_requested() const { return restart_; }

 private:
  std::atomic<bool> restart_ = false;
};

// Replaces this process with a fresh start of the program at `executable` (the path it was
// started from, where an update puts the new version), after ending and reaping this
// process's children; no descriptor but the standard three passes to the new program.
// Returns the error text when that cannot be done.
std::string restart_process(const std::string& executable, char** argv);

// The running executable's path; the error text otherwise.
core::Result<std::string, std::string> executable_path();

}  // namespace platform
