// The Linux back end: GTK 3 windows with a WebKitGTK 4.1 web view.
#include "platform/gtk.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <utility>

#include "platform/gtk_download.h"

namespace platform {

namespace {

// Must match the "::larkspindle" detail in the message signal connected in the window's
// constructor.
constexpr const char* kBridgeHandler = "larkspindle";

// Heap-held closures for GLib callbacks, freed by GLib's destroy notifications.
template <class F>
gpointer hold(F f) {
  // The closure moves to the heap, and `release` with the same `F` frees it once GLib calls the
  // destroy notify; a mismatched type would delete the wrong object.
  return new F(std::move(f));
}
template <class F>
void release(gpointer p, GClosure* = nullptr) {
  delete static_cast<F*>(p);
}

using Task = std::function<void()>;

gboolean run_task(gpointer p) {
  (*static_cast<Task*>(p))();
  // Removing the source after one run makes GLib call the destroy notify, which frees the task.
  return G_SOURCE_REMOVE;
}

void post_task(Task fn) {
  // The task runs on the thread iterating the default main loop, whichever thread posted it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, hold(std::move(fn)), [](gpointer p) { release<Task>(p); });
}

// "CmdOrCtrl+Q" as a key and modifiers.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  // Only an optional "CmdOrCtrl+" prefix followed by exactly one character is understood.
  // "CmdOrCtrl+Q" gives Control plus the keyval of 'q', while "Shift+Q" or "F5" fails, and the
  // item then has no shortcut.
  std::string rest = text;
  mods = GdkModifierType(0);
  const std::string ctrl = "CmdOrCtrl+";
  if (rest.rfind(ctrl, 0) == 0) {
    mods = GDK_CONTROL_MASK;
    rest = rest.substr(ctrl.size());
  }
  if (rest.size() != 1) return false;
  key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(rest[0])));
  return key != 0;
}

// Owns one toplevel window holding a vertical box, with an optional menu bar on top and the web
// view below. It routes the view's signals to WindowHandlers. After the toolkit destroys the
// window, the widget pointers are null and most methods do nothing.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(const WindowOptions& options, WindowHandlers handlers, std::function<void()> on_destroyed)
      : handlers_(std::move(handlers)), on_destroyed_(std::move(on_destroyed)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options.title.c_str());
    gtk_window_set_role(window_, options.label.c_str());
    gtk_window_set_default_size(window_, options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    accels_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accels_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so the bridge exists before any page script
    // runs.
    WebKitUserScript* script =
        webkit_user_script_new(options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Registering with reply lets `on_message` answer each page call with a value or an error.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::larkspindle", G_CALLBACK(on_message), this);
    content_ = content;

    // The view is built on this content manager, so the script and the handler apply to it;
    // `content_` keeps the reference from `_new`, which the destructor drops.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);

    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // Built after the view, because it takes the view's web context.
    downloads_ = std::make_unique<gtk::Downloads>(window_, view_, handlers_.download);

    // Loading comes after every signal is connected, so the first navigation already passes
    // through `on_decide_policy`.
    webkit_web_view_load_uri(view_, options.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  ~GtkWindowImpl() override {
    // Downloads goes first, while the view it was built on still exists.
    downloads_.reset();
    // Destroying the widget emits "destroy", so `on_destroy` runs here and calls `on_destroyed_`.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    // The engine may hold the content manager longer than the view; its messages stop here.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
    g_object_unref(accels_);
  }

  // Fire and forget: no callback, so the script's result and errors are dropped.
  void evaluate(const std::string& script) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void set_menu_bar(GtkWidget* bar) {
    if (!window_) return;
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    menu_bar_ = bar;
    // The view was packed at the end, so the bar packed at the start sits above it.
    gtk_box_pack_start(box_, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }

  void close() {
    if (window_) gtk_window_close(window_);
  }

  GtkAccelGroup* accels() const { return accels_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_p) {
    auto* self = static_cast<GtkWindowImpl*>(self_p);
    // Other decisions, such as responses, return FALSE so WebKit applies its default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // New-window requests are reported and always ignored; ordinary navigations go ahead only when
    // the handler agrees.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      self->handlers_.new_window(target);
      webkit_policy_decision_ignore(decision);
    } else if (self->handlers_.navigation(target)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A window that a page asks for is never made.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_p) {
    // A null address reaches the handler as an empty string.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<GtkWindowImpl*>(self_p)->handlers_.new_window(uri ? uri : "");
    return nullptr;
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_p) {
    auto* self = static_cast<GtkWindowImpl*>(self_p);
    // The message reaches the handler as JSON text, with the page's current address so the handler
    // can judge who sent it; a value that cannot be converted becomes "null".
    gchar* json = jsc_value_to_json(value, 0);
    std::string message = json ? json : "null";
    g_free(json);
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    BridgeReply answer = self->handlers_.message(page ? page : "", message);
    if (!answer.ok) {
      webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
      return TRUE;
    }
    // On success, `answer.text` is parsed as JSON in the page's own context and returned as the
    // call's value.
    JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), answer.text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_p) {
    static_cast<GtkWindowImpl*>(self_p)->handlers_.focus(true);
    // FALSE lets GTK's own focus handling continue.
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_p) {
    static_cast<GtkWindowImpl*>(self_p)->handlers_.focus(false);
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self_p) {
    auto* self = static_cast<GtkWindowImpl*>(self_p);
    // The pointers are cleared before `on_destroyed_` runs, so anything it calls finds no window.
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->menu_bar_ = nullptr;
    self->on_destroyed_();
  }

  WindowHandlers handlers_;
  std::function<void()> on_destroyed_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkBox* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accels_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<gtk::Downloads> downloads_;
};

// Keeps at most one window and runs the main loop only while that window is alive; the window's
// destruction quits the loop. `alive_` lets tasks posted from other threads notice that the app is
// gone.
class GtkApp final : public App {
 public:
  GtkApp() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkApp() override {
    // The window goes first, because its destroy callback quits `loop_`, which must still exist.
    window_.reset();
    g_main_loop_unref(loop_);
  }

  void set_menu(const Menu& menu, std::function<void(const std::string&)> on_event) override {
    // Kept so that a window created later gets the menu; if a window already exists, its bar is
    // rebuilt now.
    menu_ = menu;
    on_menu_ = std::move(on_event);
    if (window_) window_->set_menu_bar(build_menu_bar());
  }

  void set_default_icon(const unsigned char* rgba, int width, int height) override {
    // The stride of width * 4 assumes tightly packed 8-bit RGBA rows; a 32-pixel-wide icon has
    // 128-byte rows.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  core::Result<Window*, std::string> create_window(const WindowOptions& options, WindowHandlers handlers) override {
    if (window_) return core::unexpected(std::string("a window already exists"));
    // Destroying the window quits the loop, so `run` returns when the window goes.
    window_ = std::make_unique<GtkWindowImpl>(options, std::move(handlers), [this] { g_main_loop_quit(loop_); });
    if (!menu_.empty()) window_->set_menu_bar(build_menu_bar());
    return static_cast<Window*>(window_.get());
  }

  void destroy_window() override { window_.reset(); }

  void run() override {
    // Without a live window, nothing would ever quit the loop, so `run` returns at once.
    if (window_ && window_->window()) g_main_loop_run(loop_);
  }

  void quit() override {
    // Closing leads to "destroy", which quits the loop; with no window, the loop is quit directly.
    if (window_ && window_->window())
      window_->close();
    else
      g_main_loop_quit(loop_);
  }

  // A task that comes due after the application is gone does nothing.
  void post(std::function<void()> fn) override {
    // Only the weak pointer is captured: once GtkApp and `alive_` are gone, `lock` fails and `fn`
    // is skipped.
    post_task([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
      if (alive.lock()) fn();
    });
  }

  // Builds the dialog on the main loop and blocks the caller until OK is pressed. It must
  // therefore be called from another thread, because on the loop's own thread the posted task
  // could never run and `wait` would never return.
  void show_dialog(const std::string& title, const std::string& message, DialogKind kind) override {
    auto dismissed = std::make_shared<std::promise<void>>();
    auto done = dismissed->get_future();
    post([this, title, message, kind, dismissed] {
      GtkWindow* parent = window_ ? window_->window() : nullptr;
      GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                 kind == DialogKind::Info ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
                                                 GTK_BUTTONS_OK, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      using Done = std::shared_ptr<std::promise<void>>;
      // The handler destroys the dialog and then fulfils the promise; the signal's own copy of the
      // shared pointer is freed by `release<Done>` when the dialog goes.
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
                              gtk_widget_destroy(GTK_WIDGET(d));
                              (*static_cast<Done*>(p))->set_value();
                            }),
                            hold(Done(dismissed)), release<Done>, GConnectFlags(0));
      gtk_widget_show_all(dialog);
    });
    done.wait();
  }

 private:
  using MenuHandler = std::pair<GtkApp*, std::string>;

  // Top-level MenuItems go straight into the bar, and each Submenu becomes a labelled item with a
  // dropdown. Every shortcut uses the window's accel group, so this is only called once `window_`
  // exists.
  GtkWidget* build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const MenuEntry& entry : menu_) {
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(*item));
        continue;
      }
      const auto& sub = std::get<Submenu>(entry);
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), window_->accels());
      for (const MenuItem& item : sub.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(item));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  GtkWidget* build_item(const MenuItem& item) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    guint key = 0;
    GdkModifierType mods{};
    if (!item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods))
      gtk_widget_add_accelerator(w, "activate", window_->accels(), key, mods, GTK_ACCEL_VISIBLE);
    // Each item's handler holds its own (app, id) pair, freed along with the item's signal
    // connection.
    g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                            auto* h = static_cast<MenuHandler*>(p);
                            h->first->menu_event(h->second);
                          }),
                          hold(MenuHandler(this, item.id)), release<MenuHandler>, GConnectFlags(0));
    return w;
  }

  void menu_event(const std::string& id) {
    // With a single window, Close Window and Quit both end the app; other ids go to `on_menu_` if
    // it is set.
    if (id == kCloseWindowItem || id == kQuitItem) {
      quit();
      return;
    }
    if (on_menu_) on_menu_(id);
  }

  GMainLoop* loop_;
  Menu menu_;
  std::function<void(const std::string&)> on_menu_;
  std::unique_ptr<GtkWindowImpl> window_;
  // Only this pointer's lifetime matters, not the int it holds.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

Menu default_menu() {
  return {Submenu{"larkspindle",
                  {MenuItem{std::string(kCloseWindowItem), "Close Window", true, "CmdOrCtrl+W"},
                   MenuItem{std::string(kQuitItem), "Quit larkspindle", true, "CmdOrCtrl+Q"}}}};
}

core::Result<std::unique_ptr<App>, std::string> App::build() {
  // With no arguments passed, GTK reads no command-line options; failure means no display could be
  // opened.
  if (!gtk_init_check(nullptr, nullptr)) return core::unexpected(std::string("cannot open the display"));
  return std::unique_ptr<App>(std::make_unique<GtkApp>());
}

core::Result<std::string, std::string> executable_path() {
  char buf[PATH_MAX];
  // `readlink` adds no terminating NUL, so exactly `n` bytes are used; a result that fills the
  // buffer may be cut off and is reported as too long.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return core::unexpected(std::string(std::strerror(errno)));
  if (static_cast<std::size_t>(n) == sizeof buf) return core::unexpected(std::string(std::strerror(ENAMETOOLONG)));
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace gtk {

// The cast assumes `w` came from this back end's `create_window`.
GtkWindow* native_window(Window& w) { return static_cast<GtkWindowImpl&>(w).window(); }
WebKitWebView* native_view(Window& w) { return static_cast<GtkWindowImpl&>(w).view(); }

}  // namespace gtk

}  // namespace platform
