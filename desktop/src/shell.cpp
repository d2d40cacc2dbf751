/*
 * Builds the desktop shell. It starts the server on the asio runtime and blocks until it runs,
 * then opens one window at the server's address. The window's handlers keep navigation inside the
 * app and pass other addresses to the opener. It also adds the command-line installer to the menu
 * and starts the update task. run ties this to the platform App in a fixed order: setup, the event
 * loop, then exit, which stops the server. The destructor takes things down in the reverse order
 * of their dependencies.
 */
#include "shell.h"

#include <cstdio>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "links.h"
#include "start.h"
#include "update.h"
#include "window_icon.h"

namespace desktop {

namespace asio = boost::asio;

namespace {

constexpr int kFatal = 101;

// At least 16 threads: 4 cores give 16, 12 cores give 24.
unsigned blocking_threads() { return std::max(16u, 2 * std::thread::hardware_concurrency()); }

asio::awaitable<void> stop(server::Server s) { (void)co_await std::move(s).shutdown(); }

// The server, in a holder that a future can carry (it needs a default value).
asio::awaitable<std::optional<core::Result<server::Server, cli::Error>>> start_boxed(asio::thread_pool& blocking,
                                                                                     cli::Env env) {
  // The optional exists only because a future's value needs a default; start's Result is wrapped
  // on return.
  co_return co_await start(blocking, std::move(env));
}

}  // namespace

void add_install_command_line(platform::Menu& menu) {
  if (menu.empty()) return;
  auto* first = std::get_if<platform::Submenu>(&menu.front());
  if (!first) return;
  platform::MenuItem item{std::string(command_line::kMenuItemId), std::string(command_line::kMenuItemText), true, ""};
  // The install item goes just after the submenu's first item, or first when the submenu is empty:
  // min(1, 0) is 0.
  first->items.insert(first->items.begin() + std::min<std::ptrdiff_t>(1, std::ssize(first->items)), std::move(item));
}

Shell::Shell(platform::App& app, Options options)
    : app_(app), options_(std::move(options)), blocking_(blocking_threads()) {}

Shell::~Shell() {
  updates_ = {};  // stops the update task first: it posts to the window
  // The window's handlers hold the poller's handle, which must go before the runtime.
  if (window_) app_.destroy_window();
  // Threads first, then the pool: pool work hands its completions to the runtime.
  runtime_.stop();
  blocking_.join();
}

core::Result<std::unique_ptr<Shell>, std::string> Shell::setup(platform::App& app, Options options) {
  std::unique_ptr<Shell> shell(new Shell(app, std::move(options)));
  Shell& s = *shell;

  platform::Menu menu = platform::default_menu();
  add_install_command_line(menu);
  // The handler ignores every other identifier, since the back end carries out its own items.
  app.set_menu(menu, [installer = s.installer()](const std::string& id) {
    if (id != command_line::kMenuItemId) return;
    // Each installation on a thread of its own, so that its dialogs and the password prompt
    // never hold up the window.
    std::thread([installer] { command_line::install_command_line(installer); }).detach();
  });

  // The coroutine runs on the runtime's threads while this thread blocks on the future; anything
  // start throws comes back out of get and is caught below.
  auto started = asio::co_spawn(s.runtime_.context(), start_boxed(s.blocking_, s.options_.env), asio::use_future);
  try {
    auto server = *started.get();
    // Only the first message of the error's chain is reported.
    if (!server) return core::unexpected(server.error().chain().front());
    s.running_.emplace(std::move(*server));
  } catch (const std::exception& e) {
    return core::unexpected(std::string(e.what()));
  }

  const auto& addr = s.running_->addr;
  s.address_ = url::Url::parse("http://" + addr.address().to_string() + ":" + std::to_string(addr.port()) + "/");
  if (!s.address_) return core::unexpected(std::string("the server's address is not a URL"));
  const url::Url& app_url = *s.address_;
  s.bridge_ = std::make_unique<bridge::Bridge>(app_url, s.options_.config.version_text);

  // The window opens at 1280 × 820 and can't be made smaller than 800 × 480.
  platform::WindowOptions window_options{std::string(kWindowLabel), std::string(kWindowTitle), app_url.href(), 1280, 820, 800, 480,
                            bridge::script(app_url)};
  platform::WindowHandlers handlers;
  // Unparseable targets are refused without being opened anywhere.
  handlers.navigation = [app_url, opener = s.options_.opener](const std::string& target) {
    auto u = url::Url::parse(target);
    if (u && links::is_app_url(app_url, *u)) return true;
    if (u) links::open(opener, *u);
    return false;
  };
  handlers.new_window = [app_url, opener = s.options_.opener](const std::string& target) {
    auto u = url::Url::parse(target);
    if (u && !links::is_app_url(app_url, *u)) links::open(opener, *u);
  };
  // A download is a navigation that ends in a file: the same addresses are refused.
  handlers.download = handlers.navigation;
  // The handler holds a copy of the poller's handle, which is why the destructor removes the
  // window before stopping the runtime.
  handlers.focus = [poller = s.running_->poller](bool focused) { poller.set_active(focused); };
  handlers.message = [b = s.bridge_.get()](const std::string& page, const std::string& message) {
    return b->handle(page, message);
  };
  app.set_default_icon(kWindowIcon.data(), kWindowIconSize, kWindowIconSize);
  auto window = app.create_window(window_options, std::move(handlers));
  if (!window) return core::unexpected(std::move(window).error());
  s.window_ = *window;

  auto exe = s.options_.executable();
  // If the executable's path is unknown, the updater gets an empty folder.
  std::filesystem::path install_dir = exe ? std::filesystem::path(*exe).parent_path() : std::filesystem::path();
  update::Hooks hooks;
  // The script is built before posting, and evaluate runs only on the UI thread, as Window
  // requires.
  hooks.announce = [&app, w = s.window_](const nlohmann::json& payload) {
    app.post([w, script = bridge::dispatch_script("update-ready", payload)] { w->evaluate(script); });
  };
  // request_restart goes through post so that it ends the loop from the UI thread.
  hooks.restart = [&app] { app.post([&app] { app.request_restart(); }); };
  s.updates_ = update::keep_up_to_date(*s.bridge_, update::Updater(s.options_.config, install_dir), std::move(hooks));
  return shell;
}

void Shell::exit() {
  std::optional<server::Server> server;
  {
    // Swapping under the lock hands the server to one caller only; any later call finds nothing
    // and returns.
    std::lock_guard lock(running_m_);
    server.swap(running_);
  }
  if (!server) return;
  // This blocks until the shutdown coroutine has finished on the runtime.
  auto done = asio::co_spawn(runtime_.context(), stop(std::move(*server)), asio::use_future);
  try {
    done.get();
  } catch (const std::exception&) {
    // A failed shutdown is neither shown nor logged: the process ends all the same.
  }
}

command_line::Installer Shell::installer() const {
  // show_dialog waits for dismissal and must not run on the UI thread, which is why each
  // installation runs on its own thread.
  return {options_.executable, options_.privileged_runner, options_.command_target,
          [&app = app_](const std::string& message, platform::DialogKind kind) {
            app.show_dialog(std::string(command_line::kDialogTitle), message, kind);
          }};
}

Outcome run(Options options) {
  auto app = platform::App::build();
  if (!app) {
    std::fprintf(stderr, "larkspindle could not start: %s\n", app.error().c_str());
    return {kFatal, false};
  }
  auto shell = Shell::setup(**app, std::move(options));
  if (!shell) {
    std::fprintf(stderr, "error while running larkspindle: setup failed: %s\n", shell.error().c_str());
    return {kFatal, false};
  }
  (*app)->run();
  (*shell)->exit();
  // Exit code 0, together with whether a restart was requested during the loop.
  return {0, (*app)->restart_requested()};
}

}  // namespace desktop
