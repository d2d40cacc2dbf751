#pragma once
// The desktop application: the setup step (menu, in-process server, window, update loop), the
// window's handlers and the exit step that stops the server.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "bridge.h"
#include "cli/grammar.h"
#include "command_line.h"
#include "config.h"
#include "core/result.h"
#include "platform/platform.h"
#include "server/runtime.h"
#include "server/server.h"

namespace desktop {

// Fixed values of the window.
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "larkspindle";

struct Options {
  AppConfig config;
  cli::Env env = cli::process_env();
  std::function<core::Result<std::string, std::string>()> executable = platform::executable_path;
  std::string opener = "xdg-open";
  std::string privileged_runner{command_line::kPrivilegedRunner};
  std::filesystem::path command_target{command_line::kTarget};
};

// Puts the installer's item into the menu's first submenu, after its first item; a menu whose
// first entry is not a submenu gets no item.
void add_install_command_line(platform::Menu& menu);

class Shell {
 public:
  // The setup step, on the UI thread before any window exists; the error is the text of the
  // failed step.
  static core::Result<std::unique_ptr<Shell>, std::string> setup(platform::App& app, Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The exit step: takes the server out and waits until it has shut down.
  void exit();

  platform::Window& window() { return *window_; }
  const url::Url& address() const { return *address_; }

 private:
  Shell(platform::App& app, Options options);
  command_line::Installer installer() const;

  platform::App& app_;
  Options options_;
  // The pool outlives the runtime: frames the runtime drops may still refer to it.
  boost::asio::thread_pool blocking_;
  server::Runtime runtime_;
  std::mutex running_m_;
  std::optional<server::Server> running_;
  std::optional<url::Url> address_;
  std::unique_ptr<bridge::Bridge> bridge_;
  platform::Window* window_ = nullptr;
  std::jthread updates_;
};

struct Outcome {
  int status = 0;
  bool restart = false;  // the reader asked to restart into an installed update
};

// The whole program: builds the application, sets it up and runs its event loop. A failure to
// start is a line on standard error and status 101, without a window.
Outcome run(Options options);

}  // namespace desktop
