// Starts the desktop shell on the library in LARKSPINDLE_DB, waits until its page is up (web
// processes started, the event stream connected), asks for a restart as the page does and
// restarts as the program does, into itself: the new program writes to the file named by its
// argument the descriptors and the children it inherited, one a line.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/gtk.h"
#include "shell.h"

namespace {

using namespace std::chrono_literals;

void report(const char* path) {
  std::ostringstream out;  // written once all is seen, so that the file is not among them
  DIR* fds = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(fds)) continue;
    char target[512] = "";
    ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    out << "fd " << e->d_name << " " << target << "\n";
  }
  ::closedir(fds);
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    if (std::strspn(e->d_name, "0123456789") != std::strlen(e->d_name)) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::size_t close = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == ::getpid())
      out << "child " << e->d_name << " " << state << "\n";
  }
  ::closedir(proc);
  std::ofstream(path) << out.str();
}

void pump(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "report") == 0) {
    report(argv[2]);
    return 0;
  }
  if (argc != 2) return 2;
  auto app = platform::App::build();
  if (!app) return 3;
  desktop::Options options{*desktop::AppConfig::built_in()};
  options.config.updater.endpoint = "http://127.0.0.1:9/updates/latest.json";  // nothing listens
  options.opener = "true";
  auto shell = desktop::Shell::setup(**app, options);
  if (!shell) return 4;
  WebKitWebView* view = platform::gtk::native_view((*shell)->window());
  auto end = std::chrono::steady_clock::now() + 15s;
  while (webkit_web_view_is_loading(view) && std::chrono::steady_clock::now() < end) pump(20ms);
  pump(1500ms);  // the page mounts and connects its event stream
  (*shell)->window().evaluate("window.__LARKSPINDLE_BRIDGE__.emit('restart-to-update');");
  (*app)->run();
  (*shell)->exit();
  if (!(*app)->restart_requested()) return 5;
  shell->reset();
  app->reset();
  auto self = platform::executable_path();
  if (!self) return 6;
  char report_arg[] = "report";
  char* next[] = {argv[0], report_arg, argv[1], nullptr};
  std::string error = platform::restart_process(*self, next);
  std::fprintf(stderr, "could not restart: %s\n", error.c_str());
  return 7;
}
